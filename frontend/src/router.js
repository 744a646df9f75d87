// Every path of the application, under the history base /app/. Pages load
// lazily, each area in its own chunk.
import { createRouter, createWebHistory } from 'vue-router'
import { api, configureApi, session } from './api/index.js'
import { rights, loadRights, can } from './lib/rights.js'
import { resetUserState, followOtherTabs } from './lib/signout.js'
import { prefetch } from './lib/prefetch.js'

const Workbench = () => import('./pages/workbench/WorkbenchPage.vue')
const NotFound = () => import('./pages/misc/NotFoundPage.vue')

export const routes = [
  { path: '/login', name: 'login', component: () => import('./pages/auth/LoginPage.vue'), meta: { public: true, title: '登录' } },
  { path: '/register', name: 'register', component: () => import('./pages/auth/RegisterPage.vue'), meta: { public: true, title: '注册公司' } },
  // A shared exam leaderboard opens without signing in, outside the frame.
  { path: '/exam/leaderboard/:token', name: 'exam-leaderboard', component: () => import('./pages/exam/ExamLeaderboard.vue'), meta: { public: true, title: '测评排行榜' } },
  {
    path: '/',
    component: () => import('./layout/AppLayout.vue'),
    children: [
      { path: '', redirect: '/workspace' },
      { path: 'workspace', name: 'workspace', component: Workbench, meta: { title: '工作台' } },
      { path: 'dashboard', name: 'dashboard', component: Workbench, meta: { title: '实时看板', tab: 'live' } },
      { path: 'eval', name: 'candidates', component: () => import('./pages/candidates/CandidateList.vue'), meta: { title: '候选人' } },
      { path: 'candidates', redirect: (to) => ({ path: '/eval', query: to.query }) },
      { path: 'candidates/:data_id', name: 'candidate', component: () => import('./pages/candidates/CandidateDetail.vue'), meta: { title: '候选人详情' } },
      { path: 'eval/:data_id', redirect: (to) => ({ path: `/candidates/${encodeURIComponent(to.params.data_id)}`, query: to.query }) },
      { path: 'jobs', name: 'jobs', component: () => import('./pages/jobs/JobList.vue'), meta: { title: '岗位' } },
      { path: 'jobs/new', name: 'job-new', component: () => import('./pages/jobs/JobEdit.vue'), meta: { title: '新建岗位' } },
      { path: 'jobs/:job_id', name: 'job-edit', component: () => import('./pages/jobs/JobEdit.vue'), meta: { title: '编辑岗位' } },
      { path: 'resume-library', name: 'resume-library', component: () => import('./pages/library/ResumeLibrary.vue'), meta: { title: '简历库' } },
      // Interviews, exams, agent, site accounts, devices and settings
      { path: 'me', name: 'me', component: () => import('./pages/me/MyDevices.vue'), meta: { title: '我的设备' } },
      { path: 'co', name: 'co', component: () => import('./pages/settings/CompanySettings.vue'), meta: { title: '公司设置' } },
      { path: 'exam', name: 'exam', component: () => import('./pages/exam/ExamSessions.vue'), meta: { title: '测评' } },
      { path: 'exam/sessions/:sid', name: 'exam-board', component: () => import('./pages/exam/ExamBoard.vue'), meta: { title: '测评结果' } },
      { path: 'interviews', name: 'interviews', component: () => import('./pages/interviews/InterviewSchedule.vue'), meta: { title: '面试' } },
      { path: 'interviews/:id', name: 'interview', component: () => import('./pages/interviews/InterviewRecord.vue'), meta: { title: '面试记录' } },
      { path: 'agent', name: 'agent', component: () => import('./pages/agent/AgentPage.vue'), meta: { title: 'AI 助手' } },
      { path: 'boss-accounts', name: 'boss-accounts', component: () => import('./pages/accounts/SiteAccounts.vue'), meta: { title: 'BOSS 账号' } },
      { path: 'auto-invite', name: 'auto-invite', component: () => import('./pages/invite/AutoInvite.vue'), meta: { title: '自动邀约' } },
      { path: 'promotion-papers', name: 'promotion-papers', component: () => import('./pages/promotion/PromotionPapers.vue'), meta: { title: '晋升试卷' } },
      { path: 'promotion-papers/:pid', name: 'promotion-paper', component: () => import('./pages/promotion/PaperEditor.vue'), meta: { title: '试卷校对' } },
      { path: 'system', name: 'system', component: () => import('./pages/system/SystemPage.vue'), meta: { title: '系统' } },
      { path: 'logs', name: 'logs', component: () => import('./pages/system/LogsPage.vue'), meta: { title: '运行日志' } },
      { path: 'admin', name: 'admin', component: () => import('./pages/misc/AdminNotePage.vue'), meta: { title: '用户与权限' } },
      { path: 'qln', name: 'qln', component: NotFound, meta: { title: '页面不存在' } },
      { path: ':pathMatch(.*)*', name: 'not-found', component: NotFound, meta: { title: '页面不存在' } },
    ],
  },
]

export function createAppRouter() {
  const router = createRouter({ history: createWebHistory('/app/'), routes })

  // While the guard below loads the rights, and before the first page has
  // opened, a 401 is answered by the guard itself (it knows where the user
  // was going).
  let guarding = false
  configureApi({
    isPublicView: () => !!router.currentRoute.value.meta.public,
    onUnauthorized: () => {
      const here = router.currentRoute.value
      if (guarding || here.meta.public || here.matched.length === 0) return
      resetUserState()
      router.replace({ name: 'login', query: { redirect: here.fullPath } })
    },
  })

  // Another tab signed out: this one leaves too. Another tab signed in as
  // someone (else): this one starts again under that sign-in.
  followOtherTabs({
    onSignedOut: () => {
      const here = router.currentRoute.value
      if (here.meta.public) return
      router.replace({ name: 'login', query: { redirect: here.fullPath } })
    },
    onUserChanged: () => {
      if (!router.currentRoute.value.meta.public) globalThis.location?.reload()
    },
  })

  router.beforeEach(async (to) => {
    if (to.meta.public) return true
    if (!session.token) return { name: 'login', query: { redirect: to.fullPath } }
    if (!rights.loaded) {
      guarding = true
      try {
        await loadRights()
      } catch (e) {
        if (!session.token) {
          resetUserState()
          return { name: 'login', query: { redirect: to.fullPath } }
        }
        // The frame shows the failure; the page still opens.
        rights.error = e.message
      } finally {
        guarding = false
      }
    }
    // The workbench's heaviest read starts while its code loads.
    if (to.name === 'workspace' && can('candidate', 'read')) {
      prefetch('work-queue', () => api.get('/api/dashboard/work-queue', { limit: 20 }))
    }
    return true
  })

  router.afterEach((to) => {
    document.title = to.meta.title ? `${to.meta.title} - AI Korvana` : 'AI Korvana - 招聘自动化'
  })
  return router
}

// Where to go after signing in: the page the user came from, never off-site.
export function afterSignIn(route) {
  const r = route.query.redirect
  return typeof r === 'string' && r.startsWith('/') && !r.startsWith('//') ? r : '/workspace'
}
