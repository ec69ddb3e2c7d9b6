// The floating pill's page; its views come with the pill.
import { render } from 'preact';

render(<div class="float-root" />, document.getElementById('root'));
