// The first run until its own guided flow is built: the speech model setup and a way on.
import { useAppCtx } from './AppContext.jsx';
import { ToastStack } from './Toasts.jsx';
import { SpeechModelList, useSpeechModelSetup } from './ModelSetup.jsx';

export function FirstRun() {
  const ctx = useAppCtx();
  const setup = useSpeechModelSetup({ autoDownload: true });
  return (
    <div class="onboard-overlay" data-first-run>
      <ToastStack />
      <div class="consent-card">
        <p class="consent-eyebrow">Welcome</p>
        <h1>Set up Murmel</h1>
        <SpeechModelList setup={setup} />
        <div class="consent-actions">
          <button type="button" class="primary" onClick={() => ctx.finishOnboarding(null, undefined)}>
            Continue
          </button>
        </div>
      </div>
    </div>
  );
}
