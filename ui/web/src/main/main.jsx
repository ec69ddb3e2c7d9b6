import { render } from 'preact';
import { AppProvider } from './AppContext.jsx';
import { HoldKeyCapture } from './SettingsKeys.jsx';
import { Root } from './Shell.jsx';

render(
  <AppProvider>
    <Root />
    <HoldKeyCapture />
  </AppProvider>,
  document.getElementById('root'),
);
