import {
  createRouter,
  createWebHistory,
  type RouteLocationNormalized,
  type RouteRecordRaw,
  type RouterHistory,
} from 'vue-router'
import { provideNavigation } from '@/navigation'
import { useAuthStore } from '@/stores/auth'

export const routes: RouteRecordRaw[] = [
  { path: '/login', name: 'login', component: () => import('@/pages/LoginPage.vue') },
  {
    path: '/',
    component: () => import('@/pages/AppLayout.vue'),
    children: [
      { path: '', name: 'orders', component: () => import('@/pages/OrdersPage.vue') },
      { path: 'settings', name: 'settings', component: () => import('@/pages/SettingsPage.vue') },
    ],
  },
]

/** Before every navigation: wait for the first session restore, then keep the signed-out on the sign-in screen. */
export async function sessionGuard(to: RouteLocationNormalized) {
  const auth = useAuthStore()
  if (auth.restoring) await auth.restore()
  const toLogin = to.name === 'login'
  if (!toLogin && !auth.isAuthenticated) return { name: 'login' }
  if (toLogin && auth.isAuthenticated) return { name: 'orders' }
  return true
}

export function createAppRouter(history: RouterHistory = createWebHistory()) {
  // Each screen opens at its top, wherever the previous one was scrolled to.
  const created = createRouter({ history, routes, scrollBehavior: () => ({ top: 0 }) })
  created.beforeEach(sessionGuard)
  return created
}

export const router = createAppRouter()
provideNavigation((path) => router.replace(path))
