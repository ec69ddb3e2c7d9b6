import { render } from 'preact';
import { AppProvider } from './AppContext.jsx';
import { Root } from './Shell.jsx';

render(
  <AppProvider>
    <Root />
  </AppProvider>,
  document.getElementById('root'),
);
