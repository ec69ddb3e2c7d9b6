// The Scratchpad window's page; its notes view comes with the Scratchpad itself.
import { render } from 'preact';

function ScratchpadWindow() {
  return (
    <main class="scratch-window">
      <h1>Scratchpad</h1>
    </main>
  );
}

render(<ScratchpadWindow />, document.getElementById('root'));
