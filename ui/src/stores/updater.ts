import { defineStore } from 'pinia'
import { ref, shallowRef } from 'vue'
import { checkForUpdate, downloadAndInstall, restartApp, writeLog, type UpdateInfo } from '@/bridge'
import { t } from '@/i18n'
import { useDownloadsStore } from './downloads'
import { useUiStore } from './ui'

/** The text of a failure for the log: an Error's message, a text as is, else its JSON. */
export function failureText(err: unknown): string {
  if (err instanceof Error) return err.message
  if (typeof err === 'string') return err
  try {
    const json = JSON.stringify(err)
    if (json !== undefined) return json
  } catch {
    // Circular or otherwise not serialisable: fall through to the plain form.
  }
  return String(err)
}

export const useUpdaterStore = defineStore('updater', () => {
  // The shell's handle to the found update; kept as a plain value, never made reactive inside.
  const update = shallowRef<UpdateInfo | null>(null)
  const checking = ref(false)
  const installing = ref(false)
  const progress = ref<number | null>(null)

  async function checkForUpdates(manual: boolean): Promise<void> {
    if (checking.value || installing.value) return
    checking.value = true
    const ui = useUiStore()
    try {
      const found = await checkForUpdate()
      if (found) {
        update.value = found
        ui.toast('info', t('updater.available', { version: found.version }))
      } else if (manual) {
        ui.toast('success', t('updater.upToDate'))
      }
    } catch (err) {
      if (manual) ui.toast('error', t('updater.error'))
      void writeLog('warn', `updater check: ${failureText(err)}`)
    } finally {
      checking.value = false
    }
  }

  async function install(): Promise<void> {
    const held = update.value
    if (!held || installing.value) return
    const ui = useUiStore()
    const downloads = useDownloadsStore()
    // Installing restarts the application, which would cut running and waiting downloads.
    if (downloads.activeCount > 0 || downloads.queuedCount > 0) {
      ui.toast('error', t('updater.busyQueue'))
      return
    }
    installing.value = true
    progress.value = null
    let total: number | null = null
    let received = 0
    try {
      await downloadAndInstall(held, (event) => {
        if (event.event === 'Started') {
          const length = event.data?.contentLength
          total = typeof length === 'number' && length > 0 ? length : null
        } else if (event.event === 'Progress') {
          received += event.data?.chunkLength ?? 0
          if (total) progress.value = Math.min(100, Math.round((received / total) * 100))
        }
      })
      await restartApp()
    } catch (err) {
      installing.value = false
      progress.value = null
      ui.toast('error', t('updater.error'))
      void writeLog('error', `updater install: ${failureText(err)}`)
    }
  }

  function dismiss(): void {
    update.value = null
  }

  return { update, checking, installing, progress, checkForUpdates, install, dismiss }
})
