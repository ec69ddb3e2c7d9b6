// The main window's frame: sidebar, header with the status pill, toasts and the page.
import { holdKey, statusText, testBuildLabel } from '../shared/status.js';
import { withProductName } from '../shared/failures.js';
import { useAppCtx } from './AppContext.jsx';
import { ModelRibbon } from './ModelSetup.jsx';
import { ToastStack } from './Toasts.jsx';
import { Home } from './Home.jsx';
import { PendingPage } from './PendingPage.jsx';
import { Settings } from './Settings.jsx';
import { FirstRun } from './FirstRun.jsx';
import { PermissionsPage } from './Permissions.jsx';
import { MeetingsPage } from './Meetings.jsx';
import { DictionaryPage } from './Dictionary.jsx';
import { InsightsPage } from './Insights.jsx';
import { ScratchpadPage } from './Scratchpad.jsx';
import { Banners } from './Banners.jsx';
import { ConsentNotice, SupportSheet } from './Dialogs.jsx';

export const VERSION = __MURMEL_VERSION__;
export const BUILD_LABEL = testBuildLabel(__MURMEL_BUILD__);

const NAV = [
  ['home', 'Home'],
  ['permissions', 'Permissions'],
  ['meetings', 'Meetings'],
  ['insights', 'Insights'],
  ['dictionary', 'Dictionary'],
  ['scratchpad', 'Scratchpad'],
  ['settings', 'Settings'],
];

const LEDES = {
  home: (hold) => `Hold ${hold} and talk — your words land where the cursor is.`,
  permissions: 'The desktop must allow these for Murmel itself. Without them, dictation or paste fails.',
  meetings: 'Every meeting you record, searchable and exportable.',
  insights: 'Local analytics from your SQLite history — nothing leaves this computer.',
  dictionary: 'Custom spellings applied after each transcription.',
  scratchpad: 'Park text and assemble prompts.',
  settings: 'Your companion, dictation, shortcut, and privacy — all in plain language.',
};

function counter(ctx, page) {
  switch (page) {
    case 'home':
      return ctx.history.length;
    case 'permissions':
      return ctx.needsPerms ? 1 : 0;
    case 'meetings':
      return ctx.meetings.length;
    case 'dictionary':
      return ctx.dictionary.length;
    case 'scratchpad':
      return ctx.scratch.length;
    default:
      return 0;
  }
}

function Sidebar() {
  const ctx = useAppCtx();
  const { recording, busy } = ctx.status;
  return (
    <aside class="sidebar">
      <div class="brand-block">
        <div class="mark">
          <span class={recording ? 'dot pulse' : 'dot'} />
        </div>
        <div>
          <div class="brand-name">Murmel</div>
          <div class="brand-tag">v{VERSION} · local · private</div>
        </div>
      </div>
      <nav class="nav" aria-label="Pages">
        {NAV.map(([page, label]) => {
          const n = counter(ctx, page);
          const active = ctx.nav === page;
          return (
            <button
              key={page}
              type="button"
              class={active ? 'nav-item active' : 'nav-item'}
              aria-current={active ? 'page' : undefined}
              data-nav={page}
              onClick={() => ctx.setNav(page)}
            >
              <span>{label}</span>
              {n > 0 && <span class={page === 'permissions' ? 'count warn' : 'count'}>{n}</span>}
            </button>
          );
        })}
      </nav>
      <div class="sidebar-foot">
        <ModelRibbon setup={ctx.modelSetup} />
        <button
          type="button"
          class={recording ? 'dictate-side live' : 'dictate-side'}
          disabled={busy && !recording}
          onClick={() => ctx.toggleRecord()}
        >
          {recording ? (
            'Stop listening'
          ) : busy ? (
            'Transcribing…'
          ) : (
            <>
              Dictate<kbd class="dictate-key">{holdKey(ctx.status, ctx.settings)}</kbd>
            </>
          )}
        </button>
      </div>
    </aside>
  );
}

function title(ctx) {
  if (ctx.nav !== 'home') return NAV.find(([p]) => p === ctx.nav)?.[1] ?? '';
  const back = ctx.history.length > 0 || ctx.query.trim() !== '' || (ctx.insights?.totalSessions ?? 0) > 0;
  const base = back ? 'Welcome back' : 'Welcome';
  return ctx.userName ? `${base}, ${ctx.userName}` : base;
}

function Header() {
  const ctx = useAppCtx();
  const text = statusText(ctx.status, ctx.needsPerms, ctx.settings);
  const lede =
    ctx.nav === 'permissions'
      ? withProductName(LEDES.permissions, ctx.perms?.productName)
      : ctx.nav === 'home'
        ? LEDES.home(holdKey(ctx.status, ctx.settings))
        : LEDES[ctx.nav];
  return (
    <header class="main-head">
      {BUILD_LABEL && (
        <div class="test-build-chip" role="note" title="Local test build — not a release">
          {BUILD_LABEL}
        </div>
      )}
      <div>
        <h1>{title(ctx)}</h1>
        <p class="lede">{lede}</p>
      </div>
      <div class="head-state">
        <span class={`status-pill ${ctx.pillClass}`} role="status" aria-label={`Murmel status: ${text}`} title={text}>
          {text}
        </span>
      </div>
    </header>
  );
}

function Page() {
  const ctx = useAppCtx();
  if (ctx.nav === 'home') return <Home />;
  if (ctx.nav === 'settings') return <Settings />;
  if (ctx.nav === 'permissions') return <PermissionsPage />;
  if (ctx.nav === 'meetings') return <MeetingsPage />;
  if (ctx.nav === 'dictionary') return <DictionaryPage />;
  if (ctx.nav === 'insights') return <InsightsPage />;
  if (ctx.nav === 'scratchpad') return <ScratchpadPage />;
  return <PendingPage page={ctx.nav} />;
}

function BridgeFallback() {
  const ctx = useAppCtx();
  return (
    <main class="content" data-boot-fallback>
      <h1>Murmel</h1>
      <p>UI failed to load backend bridge:</p>
      <pre>{ctx.bootError}</pre>
      <button type="button" class="primary" onClick={() => ctx.refreshAll()}>
        Retry
      </button>
    </main>
  );
}

function OpenDialogs() {
  const ctx = useAppCtx();
  return (
    <>
      {ctx.consentOpen && <ConsentNotice />}
      {ctx.supportOpen && <SupportSheet />}
    </>
  );
}

export function Root() {
  const ctx = useAppCtx();
  if (ctx.bootError && !ctx.settings) return <BridgeFallback />;
  if (ctx.settings && ctx.settings.onboarded === false) {
    return (
      <>
        <FirstRun />
        <OpenDialogs />
      </>
    );
  }
  return (
    <div class="shell">
      <Sidebar />
      <div class="main">
        <Header />
        <ToastStack />
        <Banners />
        <main class="content">
          <Page />
        </main>
      </div>
      <OpenDialogs />
    </div>
  );
}
