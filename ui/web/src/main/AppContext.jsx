// The main page's one shared state: what was loaded at start, what events changed since,
// and the actions every page calls. Nothing here is stored by the page; the native side
// holds every record. What only one page uses lives with that page (its drafts in the
// page keeper, `pageState.js`), so it survives navigation without passing through here.
import { createContext } from 'preact';
import { useCallback, useContext, useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../shared/bridge.js';
import { pillClass as pillClassOf } from '../shared/status.js';
import { useSettingsActions, useTakeActions, useTextActions } from './appActions.js';
import { useConsentNotice, useSupportSheet, useUpdateOffer } from './appDialogs.js';
import { useNativeEvents } from './appEvents.js';
import { useBoot, useHistory, useRecords } from './appRecords.js';
import { useToasts } from './appToasts.js';
import { useMeetings, useSystemAudio } from './meetingsState.js';
import { usePolishModelSetup, useSpeechModelSetup } from './ModelSetup.jsx';
import { PageKeeper, createPageKeeper } from './pageState.js';

export { useLive } from './live.js';

export const AppContext = createContext(null);

export function useAppCtx() {
  const ctx = useContext(AppContext);
  if (!ctx) throw new Error('useAppCtx must be used inside <AppContext.Provider>');
  return ctx;
}

export const PAGES = ['home', 'permissions', 'meetings', 'insights', 'dictionary', 'scratchpad', 'settings'];
const CRASH_TOAST = { key: 'crash', durationMs: 6000 };

const ignore = () => {};

// Which page shows, which Settings tab, and the events that move them.
function useNavigation(openMeetingDetail, closeMeetingDetail) {
  const [nav, setNav] = useState('home');
  const [settingsTab, setSettingsTab] = useState('dictation');
  const navigateTo = useCallback(
    (target) => {
      if (typeof target !== 'string') return;
      if (target.startsWith('meetings:')) {
        setNav('meetings');
        const id = target.slice('meetings:'.length);
        if (id) openMeetingDetail(id);
        else closeMeetingDetail();
        return;
      }
      if (PAGES.includes(target)) setNav(target);
    },
    [openMeetingDetail],
  );
  return { nav, setNav, settingsTab, setSettingsTab, navigateTo };
}

// What is read once at start besides the records, and what follows from the records.
function useStartUp({ records, boot, modelSetup, toasts }) {
  const [userName, setUserName] = useState('');
  useEffect(() => {
    boot.refreshAll();
    invoke('user_display_name').then((n) => setUserName(typeof n === 'string' ? n : ''), ignore);
    invoke('formatting_options').then(
      (f) => records.setFormatting({ cleanupLevels: f?.cleanupLevels ?? [], polishSpeeds: f?.polishSpeeds ?? [] }),
      ignore,
    );
  }, []);

  // A model that becomes ready after start: everything that depended on it reloads.
  const wasReady = useRef(null);
  useEffect(() => {
    if (!modelSetup.loaded) return;
    if (wasReady.current === false && modelSetup.ready) boot.refreshAll();
    wasReady.current = modelSetup.ready;
  }, [modelSetup.loaded, modelSetup.ready]);

  // A crash of the last session is mentioned once.
  const crashShown = useRef(false);
  const { crashes } = records;
  useEffect(() => {
    if (crashShown.current || !Array.isArray(crashes)) return;
    if (crashes.some((c) => c && c.acknowledged === false)) {
      crashShown.current = true;
      toasts.toast('Murmel had a problem last session — see Diagnostics', CRASH_TOAST);
    }
  }, [crashes]);
  return userName;
}

export function AppProvider({ children }) {
  const [keeper] = useState(createPageKeeper);
  const toasts = useToasts();
  const records = useRecords();
  const history = useHistory(toasts.toastError);
  const meetings = useMeetings(keeper, toasts);
  const sysAudio = useSystemAudio(toasts);
  const navigation = useNavigation(meetings.openMeetingDetail, meetings.closeMeetingDetail);
  const boot = useBoot(records, history);
  const modelSetup = useSpeechModelSetup({ autoDownload: records.settings?.onboarded === true });
  const polishSetup = usePolishModelSetup();
  const text = useTextActions(toasts, records);
  const takes = useTakeActions(toasts, records, history, meetings.reloadMeetings);
  const settingsActions = useSettingsActions(toasts, records, navigation);
  const updateOffer = useUpdateOffer(toasts, records, settingsActions.saveSettings);
  const consent = useConsentNotice();
  const support = useSupportSheet(toasts);
  const userName = useStartUp({ records, boot, modelSetup, toasts });
  const { setSettingsTab, navigateTo, setNav } = navigation;
  useNativeEvents({
    records, history, toasts, meetings, consent, setNav, setSettingsTab, navigateTo, refreshAll: boot.refreshAll,
  });

  const { status, perms, settings } = records;
  // What only the events use stays out of the pages' reach.
  const { meetingStatusRef, setMeetingProgress, closeMeetingDetail, ...meetingsShared } = meetings;
  const { noticeRecording, ...consentShared } = consent;
  const value = {
    nav: navigation.nav, setNav, settingsTab: navigation.settingsTab, setSettingsTab, userName,
    ...boot, ...toasts, ...history, ...text, ...takes, ...settingsActions,
    status, setStatus: records.setStatus, pillClass: pillClassOf(status),
    perms, permsError: records.permsError, needsPerms: !!perms && perms.allCriticalOk === false,
    refreshPerms: records.refreshPerms, modelSetup, modelIsReady: modelSetup.ready, polishSetup,
    formatting: records.formatting, settings, setSettings: records.setSettings,
    failed: records.failed, setFailed: records.setFailed, loadFailed: records.loadFailed,
    insights: records.insights, dailySeries: records.dailySeries, monthlySeries: records.monthlySeries,
    refreshInsights: records.refreshInsights, dictionary: records.dictionary, setDictionary: records.setDictionary,
    candidates: records.candidates, setCandidates: records.setCandidates, snippets: records.snippets,
    setSnippets: records.setSnippets, scratch: records.scratch, setScratch: records.setScratch,
    crashes: records.crashes, setCrashes: records.setCrashes,
    ...meetingsShared, ...sysAudio, ...updateOffer, ...consentShared, ...support,
  };
  return (
    <PageKeeper.Provider value={keeper}>
      <AppContext.Provider value={value}>{children}</AppContext.Provider>
    </PageKeeper.Provider>
  );
}
