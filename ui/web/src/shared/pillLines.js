// What the pill's companion says, per tone. Tones other than "rude" and "rose" speak
// friendly.

export const TONES = ['rude', 'friendly', 'rose'];
export const toneOf = (t) => (t === 'rude' || t === 'rose' ? t : 'friendly');

const row = (rude, friendly, rose) => ({ rude, friendly, rose });

export const PHASE_LINES = {
  idle: row('well? press it.', 'ready when you are!', 'ready for you 🌹'),
  sleepy: row('zzz. wake me.', 'just napping…', 'resting my eyes 🌹'),
  listening: row('talking. finally.', 'listening!', 'i\'m all yours 🌹'),
  'listening-locked': row('hands off. keep talking.', 'hands-free — keep going!', 'no hands needed 🌹'),
  'model-loading': row('warming up. wait.', 'warming up the engine…', 'just waking up 🌹'),
  transcribing: row('decoding your mumbling…', 'writing it down…', 'every word, love 🌹'),
  polishing: row('fixing your grammar…', 'tidying it up…', 'making it pretty 🌹'),
  pasting: row('dropping it in…', 'popping it in!', 'handing it over 🌹'),
  thinking: row('working on it…', 'one sec…', 'almost there 🌹'),
  done: row('there. happy?', 'done!', 'all yours 🌹'),
  empty: row('you said nothing.', 'i didn\'t hear words!', 'i heard only quiet 🌹'),
  cancelled: row('fine, forget it.', 'cancelled, no worries!', 'another time 🌹'),
  error: row('that broke.', 'that didn\'t work…', 'something went wrong 🌹'),
  waiting: row('asking the sound server.', 'checking the mic…', 'let me hear you? 🌹'),
  blocked: row('mic\'s blocked. fix it.', 'mic blocked', 'i can\'t hear you 🌹'),
  blind: row('hold key\'s blocked. use the chord.', 'the hold key is blocked — use the chord', 'your key can\'t reach me 🌹'),
};

export const TIERS = [
  { name: 'quick', below: 8, prop: null, every: 11 },
  { name: 'notes', below: 25, prop: 'pad', every: 8 },
  { name: 'desk', below: 60, prop: 'desk', every: 9 },
  { name: 'essay', below: 250, prop: 'desk', every: 10 },
  { name: 'saga', below: Infinity, prop: 'desk', every: 11 },
];

export const TIER_ENTRY = {
  notes: row('ok, noting…', 'ooh, lots to say!', 'tell me more 🌹'),
  desk: row('a whole rant…', 'okay, big one!', 'i\'m all ears 🌹'),
  essay: row('an ESSAY, live?!', 'wow, keep going!', 'forever, love 🌹'),
  saga: row('this is a SAGA now…', 'still with you — go!', 'i could listen all day 🌹'),
};

export const CHATTER = {
  quick: row(['talk already…', 'i\'m waiting…'], ['i\'m listening!', 'go on…'], ['i\'m here 🌹', 'whenever you\'re ready…']),
  notes: row(
    ['mhm, noting…', 'go on then…', 'keep it moving…'],
    ['mhm, got that…', 'keep going!', 'noting it down…'],
    ['every word 🌹', 'keep talking to me…', 'noting it, love…'],
  ),
  desk: row(
    ['still typing…', 'you done yet?', 'my wings hurt…', 'filing this rant…'],
    ['typing it up…', 'still with you!', 'receptionist mode!', 'got it all so far…'],
    ['typing every word 🌹', 'still listening…', 'so worth writing…', 'don\'t stop, love…'],
  ),
  essay: row(
    ['chapter two??', 'wrist cramp…', 'still going?!', 'an ESSAY, live…'],
    ['wow, chapter two!', 'still going strong!', 'this is a big one!', 'keep it coming!'],
    ['your whole story 🌹', 'i\'m hanging on it…', 'keep going, love…', 'every word matters…'],
  ),
  saga: row(
    ['chapter FIVE…', 'write a book already…', 'my wings gave up…', 'am i your only friend?'],
    ['okay, this is a saga!', 'still here, still typing!', 'you\'re on a roll!', 'chapter five!'],
    ['forever, love 🌹', 'i\'d listen all day…', 'still every word…', 'never stop talking…'],
  ),
};

export const TYPING_UP = {
  quick: row('typing it…', 'typing it up!', 'writing it down 🌹'),
  notes: row('still typing…', 'got a page of this!', 'every word, love 🌹'),
  desk: row('this is a lot…', 'big one — nearly there!', 'so much to keep 🌹'),
  essay: row('an ESSAY to type…', 'wow, what an essay!', 'your whole story 🌹'),
  saga: row('a SAGA to type…', 'a whole saga — hang on!', 'i\'d type all day 🌹'),
};

export const THINKING = {
  medium: row(['ugh, writing…', 'noting your rant…'], ['let me note that…', 'jotting it down…'], ['noting every word…', 'so worth writing 🌹']),
  long: row(
    ['filing this mess…', 'typing, typing…', 'you done yet?'],
    ['one moment, filing…', 'typing it up…', 'receptionist mode!'],
    ['typing it up 🌹', 'filing carefully…', 'almost, love…'],
  ),
  epic: row(
    ['an ESSAY, huh…', 'still typing…', 'chapter two??', 'my wings hurt…'],
    ['that\'s an essay…', 'formulating…', 'chapter two…', 'stamp, file, next!'],
    ['your whole story 🌹', 'typing it all…', 'every word matters…'],
  ),
};

export const REACTIONS = {
  tiny: row(['got it, got it.', 'okay, mapping it.', 'that it?'], ['got it!', 'on it.', 'okay!'], ['mm, got it 🌹', 'of course.']),
  short: row(['easy.', 'say less.', 'on it.'], ['nice, got that.', 'you got it.'], ['sweet, got that.', 'anything for you.']),
  medium: row(
    ['okay you\'ve got things to say.', 'alright, big thoughts.'],
    ['ooh, you\'ve got a lot to say.', 'love the detail.'],
    ['ooh, tell me more.', 'I love hearing you talk.'],
  ),
  long: row(
    ['dang, you\'re murmelping a lot.', 'you forgot how to type or something?'],
    ['wow, lots to work with — love it.', 'you\'re on a roll!'],
    ['you could talk to me all day 🌹', 'I hang on every word.'],
  ),
  epic: row(
    ['oh my gosh… am I your only friend?', 'heck of a monologue.'],
    ['okay that\'s a whole story — I\'m here for it.', 'you have SO much to say!'],
    ['never stop talking to me.', 'I\'d listen to you forever 🌹'],
  ),
};

export const TIP_LINES = {
  'no-text-field': row('click a text box first, genius.', 'click a text box, then talk!', 'click a text box for me 🌹'),
  'code-editor': row('editor. i won\'t touch caps.', 'in editors i keep it literal.', 'your code, untouched 🌹'),
  meetings: row('i do meetings too. use me.', 'psst — i take meeting notes!', 'i\'d take your meeting notes 🌹'),
};

export const phaseLine = (phase, tone) => PHASE_LINES[phase]?.[toneOf(tone)] ?? '';

export function tierOf(words) {
  const i = TIERS.findIndex((t) => words < t.below);
  return TIERS[i < 0 ? TIERS.length - 1 : i].name;
}

export function lengthClass(n) {
  if (n <= 5) return 'tiny';
  if (n <= 20) return 'short';
  if (n <= 60) return 'medium';
  if (n <= 150) return 'long';
  return 'epic';
}

export function reactionLine(words, tone) {
  const list = REACTIONS[lengthClass(words)][toneOf(tone)];
  return list[((words % list.length) + list.length) % list.length];
}

export function thinkingLine(tone, words, index) {
  const list = THINKING[lengthClass(words)]?.[toneOf(tone)];
  return list ? list[index % list.length] : '';
}

export const tipLine = (condition, tone) => TIP_LINES[condition]?.[toneOf(tone)] ?? '';

// The live word estimate: voiced time against a moving noise floor, 2.5 words a second.
export function newEstimator() {
  return { wall: 0, voiced: 0, floor: 0.002, peak: 0, hold: 0, lastTier: -1, countdown: 11, chatter: 0 };
}

export function estimatorStep(s, dt, level, tone) {
  const L = Math.min(1, Math.max(0, Number.isFinite(level) ? level : 0));
  s.wall += dt;
  const rate = L < s.floor ? 4 : 0.4;
  s.floor = Math.max(0.002, s.floor + (L - s.floor) * Math.min(1, dt * rate));
  if (L > s.peak) s.peak = L;
  else {
    const to = Math.max(L, s.floor);
    s.peak += (to - s.peak) * Math.min(1, dt * 0.25);
  }
  const threshold = s.floor + Math.max(0.006, (s.peak - s.floor) * 0.3);
  const speaking = L > threshold;
  if (speaking) s.hold = 0.35;
  else s.hold = Math.max(0, s.hold - dt);
  if (speaking || s.hold > 0) s.voiced += dt;
  const words = s.voiced * 2.5;
  const tierIndex = TIERS.findIndex((t) => t.name === tierOf(words));
  const tier = TIERS[tierIndex];
  let say = null;
  const t = toneOf(tone);
  if (tierIndex > s.lastTier) {
    s.lastTier = tierIndex;
    say = TIER_ENTRY[tier.name]?.[t] ?? null;
    s.chatter = 0;
    s.countdown = tier.every;
  } else {
    s.countdown -= dt;
    if (s.countdown <= 1e-9) {
      const list = CHATTER[tier.name][t];
      say = list[s.chatter % list.length];
      s.chatter += 1;
      s.countdown = tier.every;
    }
  }
  return { tier: tier.name, prop: tier.prop, words, speaking, say };
}
