// The pages whose own views are not in this build yet: they say so instead of showing
// an empty frame.
import { EmptyState } from './ViewStates.jsx';

export function PendingPage({ page }) {
  return (
    <EmptyState
      attr={page}
      glyph="empty"
      title="This page is not available yet"
      body="It comes with a later version of Murmel. Everything else keeps working."
    />
  );
}
