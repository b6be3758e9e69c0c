import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { api } from '@/api'
import { applyLocale } from '@/i18n'
import { applyTheme, onSystemThemeChange } from '@/theme'
import type { Settings, SettingsPatch, ThemeSetting } from '@/types'
import { useOrdersStore } from './orders'

export const useSettingsStore = defineStore('settings', () => {
  const settings = ref<Settings | null>(null)
  const theme = computed<ThemeSetting>(() => settings.value?.theme ?? 'system')
  let followingSystem = false

  function followSystemTheme(): void {
    if (followingSystem) return
    followingSystem = true
    onSystemThemeChange(() => {
      if (settings.value?.theme === 'system') applyTheme('system')
    })
  }

  async function load(): Promise<void> {
    const loaded = await api.getSettings()
    settings.value = loaded
    applyTheme(loaded.theme)
    applyLocale(loaded.locale)
    followSystemTheme()
  }

  /**
   * Sends one change (only the changed keys) and takes the answer as the new settings.
   * A new language or licence choice changes what the order list shows, so it is read
   * again before this returns; a failed reload keeps the list as it was and is not the
   * change's failure.
   */
  async function update(patch: SettingsPatch): Promise<void> {
    const updated = await api.updateSettings(patch)
    settings.value = updated
    if (patch.theme) applyTheme(updated.theme)
    if (patch.locale) {
      applyLocale(updated.locale)
      await useOrdersStore()
        .init()
        .catch(() => {})
    }
    if ('selectedLicenses' in patch)
      await useOrdersStore()
        .fetchPage()
        .catch(() => {})
  }

  return { settings, theme, load, update }
})
