import './styles/main.css'
import { createPinia } from 'pinia'
import { createApp } from 'vue'
import App from './App.vue'
import { bindBackendEvents } from './events'
import { installGestureGuards } from './gestures'
import { i18n } from './i18n'
import { router } from './router'
import { useSettingsStore } from './stores/settings'
import { watchSystemTheme } from './theme'

watchSystemTheme()
installGestureGuards()

const app = createApp(App)
app.use(createPinia())
// Installing the router starts the first navigation, and with it the session restore.
app.use(router)
app.use(i18n)

const settings = useSettingsStore()
// The page is mounted once the settings and the event wiring are done, whatever their outcome.
void Promise.allSettled([settings.load(), bindBackendEvents()]).then(() => app.mount('#app'))
