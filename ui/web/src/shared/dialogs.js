// Texts of the main window's two dialogs: the recording notice and the support report.

// A byte count as the support sheet shows it: "512 B", "9.5 KB", "120 KB", "3.2 MB".
export function byteSize(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  const kb = n / 1024;
  if (kb < 1024) return kb < 10 ? `${kb.toFixed(1)} KB` : `${Math.round(kb)} KB`;
  return `${(kb / 1024).toFixed(1)} MB`;
}

const DESCRIPTIONS = {
  'README.txt': 'What this file is, and what is not in it',
  'environment.txt': 'App version, bundle id and system version',
  'crash-summary.txt': 'The crashes Murmel recorded on this computer',
  'permissions.txt': 'Which permissions are granted',
  'models.txt': 'Which speech models are downloaded',
  'logs/murmel.log': 'The current log — redacted',
};

export function entryDescription(name) {
  if (Object.hasOwn(DESCRIPTIONS, name)) return DESCRIPTIONS[name];
  const rotated = /^logs\/murmel\.log\.(\d+)$/.exec(name);
  if (rotated) return `Rotated log ${rotated[1]} — redacted`;
  return name;
}

const LOCAL = "Murmel records your computer's microphone and turns it into a transcript here, on this machine.";

// The sentences naming where notes or polish go when a provider runs elsewhere.
export function leafSentences(leaves) {
  return (Array.isArray(leaves) ? leaves : []).map((l) =>
    l?.task === 'notes' ? `Notes go to ${l.host}` : `Polish goes to ${l.host}`,
  );
}

// The notice's first paragraph: `leaves` is null until the providers were read (or when
// they could not be), else the list of remote leaves.
export function consentOpening(leaves) {
  if (!Array.isArray(leaves)) return LOCAL;
  if (leaves.length === 0) return `${LOCAL} Nothing is uploaded, and no one else can read it.`;
  return `${LOCAL} You chose a model provider that runs elsewhere, so some of it leaves this computer: ${leafSentences(leaves).join('; ')}.`;
}
