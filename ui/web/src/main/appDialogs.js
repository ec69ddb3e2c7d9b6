// The main window's banners and dialogs that any page can raise: the update offer, the
// recording notice and the support report sheet.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../shared/bridge.js';
import { useLive } from './live.js';

const ignore = () => {};

export function useUpdateOffer({ toast, toastError }, { settingsRef }, saveSettings) {
  const [update, setUpdate] = useState(null);
  const [installing, setInstalling] = useState(false);
  const [installedVersion, setInstalledVersion] = useState(null);

  useEffect(() => {
    invoke('check_for_update').then(setUpdate, ignore);
  }, []);

  const installUpdateNow = useCallback(async () => {
    setInstalling(true);
    try {
      setInstalledVersion(await invoke('install_update'));
      setUpdate(null);
    } catch (e) {
      toastError(e);
    } finally {
      setInstalling(false);
    }
  }, [toastError]);

  const skipUpdateVersion = useCallback(async () => {
    const version = update?.version;
    if (!version || !settingsRef.current) return;
    // The offer stays up when the save fails, so the choice can be made again.
    if (await saveSettings({ ...settingsRef.current, skippedUpdateVersion: version }, { quiet: true })) {
      setUpdate(null);
      toast(`Skipping Murmel ${version} — you'll hear about the next one`);
    }
  }, [update, saveSettings, toast]);

  return { update, setUpdate, installing, installedVersion, installUpdateNow, skipUpdateVersion };
}

export function useConsentNotice() {
  const [consent, setConsent, consentRef] = useLive(null);
  const [consentOpen, setConsentOpen] = useState(false);

  useEffect(() => {
    invoke('meeting_consent').then(setConsent, ignore);
  }, []);

  // The notice is acknowledged locally before the reply, so a meeting event arriving
  // meanwhile cannot open it again.
  const closeConsentNotice = useCallback(() => {
    setConsentOpen(false);
    const known = consentRef.current;
    if (known && known.shouldShow === false) return;
    setConsent({ shouldShow: false, acknowledgedAt: null, blocksRecording: false });
    invoke('acknowledge_meeting_consent').then(
      (c) => c && typeof c === 'object' && setConsent(c),
      (e) => console.warn('acknowledge_meeting_consent failed', e),
    );
  }, []);

  // A meeting that starts recording opens the notice while it still has to be shown.
  const noticeRecording = useCallback(() => {
    if (consentRef.current?.shouldShow === true) setConsentOpen('recording');
  }, []);

  return { consent, consentOpen, setConsentOpen, closeConsentNotice, noticeRecording };
}

export function useSupportSheet({ toast, toastError }) {
  const [supportOpen, setSupportOpen] = useState(false);
  const [supportPreview, setSupportPreview] = useState(null);
  const [supportBusy, setSupportBusy] = useState(false);
  const supportAsk = useRef(0);

  const openSupportSheet = useCallback(async () => {
    const ask = ++supportAsk.current;
    setSupportPreview(null);
    setSupportOpen(true);
    try {
      const preview = await invoke('preview_support_bundle');
      if (ask === supportAsk.current) setSupportPreview(preview);
    } catch (e) {
      if (ask !== supportAsk.current) return;
      setSupportOpen(false);
      toastError(e, 'Murmel could not build the report.');
    }
  }, [toastError]);

  const closeSupportSheet = useCallback(() => {
    supportAsk.current++;
    setSupportOpen(false);
    setSupportPreview(null);
  }, []);

  const sendSupportBundle = useCallback(async () => {
    setSupportBusy(true);
    try {
      const reply = await invoke('send_support_bundle');
      closeSupportSheet();
      if (reply?.message) toast(reply.message);
    } catch (e) {
      toastError(e);
    } finally {
      setSupportBusy(false);
    }
  }, [closeSupportSheet, toast, toastError]);

  return { supportOpen, supportPreview, supportBusy, openSupportSheet, closeSupportSheet, sendSupportBundle };
}
