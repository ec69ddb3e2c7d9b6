// The companion room's pure parts: the time of day, the sky, the chick's daily routine,
// its mood words and the integer scaling of the pixel scene.

export const SCENE_W = 192;
export const SCENE_H = 128;

export const STATIONS = {
  nest: { x: 26, pose: 'sleep' },
  window: { x: 52, pose: 'look' },
  plant: { x: 74, pose: 'water' },
  coffee: { x: 96, pose: 'sip' },
  desk: { x: 121, pose: 'work' },
};

export const SCHEDULE = [
  { hour: 0, name: 'sleep', stations: ['nest'] },
  { hour: 7, name: 'wake', stations: ['window', 'coffee'] },
  { hour: 9, name: 'work', stations: ['desk', 'coffee', 'desk', 'window'] },
  { hour: 12, name: 'lunch', stations: ['plant', 'window'] },
  { hour: 13, name: 'work', stations: ['desk', 'plant', 'desk', 'coffee'] },
  { hour: 18, name: 'unwind', stations: ['window', 'plant', 'coffee'] },
  { hour: 21, name: 'wind-down', stations: ['window', 'nest'] },
  { hour: 22, name: 'sleep', stations: ['nest'] },
];

export const STATION_MINUTES = 7;
export const WALK_SPEED = 22;

// 0 at 06:00, rising through the day to just under 1.
export function dayPhase(hours, minutes) {
  return (((hours + minutes / 60 - 6 + 24) % 24) / 24);
}

const SKY = [
  { at: 0, top: '#f6a6a0', bottom: '#ffd9a0', ambient: '#ffb28a', strength: 0.16, lamp: 0.15, stars: 0 },
  { at: 0.25, top: '#7ec8ff', bottom: '#cdeeff', ambient: '#fff2d8', strength: 0, lamp: 0, stars: 0 },
  { at: 0.5, top: '#ff9d6b', bottom: '#ffd27a', ambient: '#ff8a4a', strength: 0.22, lamp: 0.45, stars: 0 },
  { at: 0.75, top: '#171a3d', bottom: '#2c3060', ambient: '#1a2050', strength: 0.42, lamp: 0.85, stars: 1 },
];

const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
const hex = (c) => '#' + c.map((v) => Math.round(v).toString(16).padStart(2, '0')).join('');
const mix = (a, b, t) => hex(rgb(a).map((v, i) => v + (rgb(b)[i] - v) * t));
const lerp = (a, b, t) => a + (b - a) * t;

// The sky at `phase`, interpolated between the four keys (the last wraps to the first).
export function skyAt(phase) {
  let i = SKY.length - 1;
  while (i > 0 && SKY[i].at > phase) i--;
  const a = SKY[i];
  const b = SKY[(i + 1) % SKY.length];
  const span = (b.at > a.at ? b.at : b.at + 1) - a.at;
  const t = Math.min(1, Math.max(0, (phase - a.at) / span));
  return {
    top: mix(a.top, b.top, t),
    bottom: mix(a.bottom, b.bottom, t),
    ambient: mix(a.ambient, b.ambient, t),
    strength: lerp(a.strength, b.strength, t),
    lamp: lerp(a.lamp, b.lamp, t),
    stars: lerp(a.stars, b.stars, t),
  };
}

// Where the routine sends the chick at `hours`:`minutes`.
export function scheduledStation(hours, minutes) {
  let block = SCHEDULE[0];
  for (const b of SCHEDULE) if (b.hour <= hours) block = b;
  const since = (hours - block.hour) * 60 + minutes;
  const station = block.stations[Math.floor(since / STATION_MINUTES) % block.stations.length];
  return { block: block.name, station, ...STATIONS[station] };
}

const MOODS = {
  listening: { friendly: 'listening', rude: 'all ears', rose: 'listening 🌹' },
  thinking: { friendly: 'thinking', rude: 'hmm…', rose: 'thinking of you' },
  done: { friendly: 'proud ♥', rude: 'not bad', rose: 'adores you 🌹' },
  nap: { friendly: 'napping', rude: 'do not disturb', rose: 'dreaming' },
  work: { friendly: 'working', rude: 'grinding', rose: 'working for you' },
  idle: { friendly: 'content', rude: 'whatever', rose: 'missing you 🌹' },
};

export function moodWord(mood, tone) {
  const t = tone === 'rude' || tone === 'rose' ? tone : 'friendly';
  return (MOODS[mood] ?? MOODS.idle)[t];
}

// The mood shown for the chick's state, cheer and pose.
export function moodOf(state, cheering, pose) {
  if (state === 'listening' || state === 'thinking' || state === 'done') return state;
  if (cheering) return 'done';
  if (pose === 'sleep') return 'nap';
  if (pose === 'work') return 'work';
  return 'idle';
}

// How the scene sits in a canvas of backing size `w`×`h`: integer scale and offset.
export function sceneFit(w, h, fit, posX = 0.5, posY = 0.5) {
  const sx = w / SCENE_W;
  const sy = h / SCENE_H;
  const scale = Math.max(1, fit === 'cover' ? Math.ceil(Math.max(sx, sy)) : Math.floor(Math.min(sx, sy)));
  return {
    scale,
    x: Math.round((w - SCENE_W * scale) * posX) + 0,
    y: Math.round((h - SCENE_H * scale) * posY) + 0,
  };
}

// One object-position keyword or percentage as a fraction.
export function positionFraction(word) {
  if (word === 'left' || word === 'top') return 0;
  if (word === 'right' || word === 'bottom') return 1;
  if (word === 'center' || word === undefined) return 0.5;
  const pct = /^(-?[\d.]+)%$/.exec(word);
  return pct ? Number(pct[1]) / 100 : 0.5;
}
