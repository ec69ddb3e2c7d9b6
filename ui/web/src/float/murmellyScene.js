// Drawing Murmelly: the 176×44 landscape with the chick and its props, and the capsule
// on the page canvas that shows it, whole pixels only.
import {
  CHICK_R, FLAKE, GRASS_ROW, HEART, SCENE_H, SCENE_W, blinkAmount, capsuleRect, chickX, coverClamp, hueOf, sceneView,
  squashOf,
} from '../shared/pillMurmelly.js';

const C = {
  skyTop: '#c6ecff',
  sky: '#8fd6ff',
  sun: '#fff2b0',
  cloud: '#fffaf0',
  grass: '#8fd06a',
  grassTop: '#6fb84e',
  body: '#ffd24a',
  light: '#ffe9a0',
  dark: '#eba21f',
  outline: '#6b3a2e',
  belly: '#fff2c4',
  beak: '#ff9f1c',
  beakDark: '#e07a12',
  mouth: '#7a2e14',
  tongue: '#ff5d7a',
  eye: '#3a2f36',
  blush: '#ff89a8',
  feet: '#f2861a',
  sprout: '#e8a41f',
  paper: '#fffdf5',
  paperLine: '#c9c3ad',
  desk: '#b06a3a',
  deskDark: '#8a4f28',
  glasses: '#2c2a36',
  pencil: '#ffcf3a',
  pencilTip: '#ff8fb0',
  typewriter: '#4a4a55',
  typewriterDark: '#33333d',
  keys: '#d8d8e2',
};

function pen(g) {
  const rect = (c, x, y, w = 1, h = 1) => {
    g.fillStyle = c;
    g.fillRect(Math.round(x), Math.round(y), w, h);
  };
  // A filled ellipse, row by row, so its edge stays on whole pixels.
  const ellipse = (c, cx, cy, rx, ry) => {
    g.fillStyle = c;
    const top = Math.round(cy - ry);
    const bottom = Math.round(cy + ry);
    for (let y = top; y <= bottom; y++) {
      const d = (y - cy) / ry;
      if (Math.abs(d) > 1) continue;
      const half = Math.round(rx * Math.sqrt(1 - d * d));
      g.fillRect(Math.round(cx) - half, y, half * 2 + 1, 1);
    }
  };
  return { rect, ellipse };
}

function landscape(p, t) {
  p.rect(C.sky, 0, 0, SCENE_W, GRASS_ROW);
  p.rect(C.skyTop, 0, 0, SCENE_W, 7);
  p.ellipse(C.sun, 20, 8, 5, 5);
  // Three clouds drift 2 pixels a second across a 196-pixel loop.
  for (const [start, y, size] of [
    [10, 4, 1],
    [80, 9, 0],
    [140, 3, 1],
  ]) {
    const x = ((start + 2 * t) % 196) - 20;
    p.rect(C.cloud, x, y + 1, 12 + size * 4, 2);
    p.rect(C.cloud, x + 3, y, 6 + size * 2, 1);
  }
  p.rect(C.grass, 0, GRASS_ROW, SCENE_W, SCENE_H - GRASS_ROW);
  p.rect(C.grassTop, 0, GRASS_ROW, SCENE_W, 2);
  for (let x = 4; x < SCENE_W; x += 9) p.rect(C.grassTop, x, GRASS_ROW - 2, 1, 2);
}

function pad(p, presence, x) {
  const left = Math.round(SCENE_W + 4 - (SCENE_W + 4 - x) * presence);
  p.rect(C.paperLine, left - 1, 13, 16, 18);
  p.rect(C.paper, left, 14, 14, 16);
  for (let y = 17; y < 29; y += 3) p.rect(C.paperLine, left + 2, y, 10, 1);
}

function desk(p, presence, x) {
  const top = Math.round(SCENE_H + 2 - (SCENE_H + 2 - 27) * presence);
  p.rect(C.desk, 0, top, SCENE_W, 3);
  p.rect(C.deskDark, 0, top + 3, SCENE_W, 2);
  const tx = x + 14;
  p.rect(C.typewriterDark, tx, top - 7, 14, 2);
  p.rect(C.typewriter, tx - 1, top - 5, 16, 5);
  for (let k = 0; k < 5; k++) p.rect(C.keys, tx + 1 + k * 3, top - 3, 1, 1);
}

// `ppx`: points per scene pixel, for the hop measured in points.
function chick(p, c, x, ppx) {
  const m = c.motion;
  const sq = squashOf(m.hop);
  const rx = CHICK_R * (1 + 0.14 * sq);
  const ry = CHICK_R * (1 - 0.14 * sq);
  const ground = GRASS_ROW;
  const cy = ground - ry + Math.round(Math.min(0, m.hop.y) / ppx) - 1;
  const sway = Math.round(m.sway.y * 1.5);
  // feet
  p.rect(C.feet, x - 5, ground - 1, 3, 1);
  p.rect(C.feet, x + 2, ground - 1, 3, 1);
  // body with outline, shading, highlight and belly
  p.ellipse(C.outline, x, cy, rx + 1, ry + 1);
  p.ellipse(C.dark, x, cy, rx, ry);
  p.ellipse(C.body, x - 0.5, cy - 0.5, rx - 1, ry - 1.2);
  p.ellipse(C.light, x - 4, cy - 5, 3, 2);
  p.ellipse(C.belly, x, cy + 4, 6, ry * 0.45);
  // sprout: two leaves on a stem, swaying
  const top = Math.round(cy - ry - 1);
  p.rect(C.sprout, x + sway * 0.5, top - 2, 1, 2);
  p.rect(C.sprout, x - 3 + sway, top - 4, 3, 2);
  p.rect(C.sprout, x + 1 + sway, top - 4, 3, 2);
  // wing, flapping while listening
  const flap = c.state === 'listening' ? Math.round(Math.abs(Math.sin(14 * m.t)) * 2) : 0;
  p.rect(C.dark, x + rx - 3, cy + 1 - flap, 3, 4);
  // eyes
  const ey = Math.round(cy - 2);
  const lookDown = m.prop.y > 0.5 ? 1 : 0;
  const closed = blinkAmount(m.blink) > 0.5 || m.mood < -0.5;
  for (const ex of [x - 5, x + 5]) {
    if (m.mood > 0.55) {
      p.rect(C.eye, ex - 1, ey, 1, 1);
      p.rect(C.eye, ex, ey - 1, 1, 1);
      p.rect(C.eye, ex + 1, ey, 1, 1);
    } else if (closed) {
      p.rect(C.eye, ex - 1, ey, 3, 1);
    } else {
      p.rect(C.eye, ex - 1, ey - 1 + lookDown, 2, 2);
      p.rect('#ffffff', ex - 1, ey - 1 + lookDown, 1, 1);
    }
  }
  const deskOut = m.propKind === 'desk' && m.prop.y > 0.5;
  if (deskOut) {
    p.rect(C.glasses, x - 8, ey - 2, 6, 1);
    p.rect(C.glasses, x + 3, ey - 2, 6, 1);
    p.rect(C.glasses, x - 2, ey - 1, 5, 1);
  }
  // beak: closed, open or wide open with the tongue
  const by = ey + 3 + Math.round(m.mouth.out * 2) * (m.mouth.frame === 'closed' ? 0 : 1);
  const frame = m.mouth.frame;
  if (frame === 'closed') {
    p.rect(C.beak, x - 2, by, 5, 1);
    p.rect(C.beakDark, x - 1, by + 1, 3, 1);
  } else {
    const gap = frame === 'wide' ? 3 : 1;
    p.rect(C.beak, x - 2, by - 1, 5, 1);
    p.rect(C.mouth, x - 1, by, 3, gap);
    if (frame === 'wide') p.rect(C.tongue, x - 1, by + gap - 1, 3, 1);
    p.rect(C.beakDark, x - 2, by + gap, 5, 1);
  }
  p.rect(C.blush, x - 9, ey + 2, 2, 1);
  p.rect(C.blush, x + 8, ey + 2, 2, 1);
  // a pencil at the pad, except at rest
  if (m.propKind === 'pad' && m.prop.y > 0.5 && c.state !== 'idle') {
    p.rect(C.pencil, x + rx - 1, cy + 2, 5, 1);
    p.rect(C.pencilTip, x + rx + 4, cy + 2, 1, 1);
  }
}

// The 176×44 scene into `g`.
export function drawScene(g, c, ppx = 1) {
  const p = pen(g);
  const m = c.motion;
  const x = chickX(m);
  landscape(p, m.t);
  if (m.propKind === 'desk' && m.prop.y > 0.01) desk(p, Math.min(1, m.prop.y), x);
  chick(p, c, x, ppx);
  if (m.propKind === 'pad' && m.prop.y > 0.01) pad(p, Math.min(1, m.prop.y), x + 16);
}

function roundedPath(g, x, y, w, h) {
  const r = Math.min(w, h) / 2;
  g.beginPath();
  g.moveTo(x + r, y);
  g.arcTo(x + w, y, x + w, y + h, r);
  g.arcTo(x + w, y + h, x, y + h, r);
  g.arcTo(x, y + h, x, y, r);
  g.arcTo(x, y, x + w, y, r);
  g.closePath();
}

// The capsule with the scene on the page canvas `g` (device pixels `dpr` per point).
// Returns the capsule's rectangle in points.
export function drawStage(g, scene, c, { dock, width, height, dpr, phase }) {
  const m = c.motion;
  const S = Math.min(1, Math.max(0, m.open.y));
  const cap = capsuleRect({ open: S, propKind: m.propKind, presence: m.prop.y, dock, width, height });
  const dev = { x: cap.x * dpr, y: cap.y * dpr, w: cap.w * dpr, h: cap.h * dpr, cx: cap.cx * dpr, cy: cap.cy * dpr };
  const hue = hueOf(c.state, phase);
  g.setTransform(1, 0, 0, 1, 0, 0);
  g.clearRect(0, 0, g.canvas.width, g.canvas.height);
  g.imageSmoothingEnabled = false;

  const fill = g.createLinearGradient(0, dev.y, 0, dev.y + dev.h);
  fill.addColorStop(0, C.skyTop);
  fill.addColorStop(1, C.sky);
  roundedPath(g, dev.x, dev.y, dev.w, dev.h);
  if (S > 0.05) {
    g.shadowBlur = 22 * S * dpr;
    g.shadowColor = `hsl(${hue} / ${Math.min(1, S).toFixed(3)})`;
  }
  g.fillStyle = fill;
  g.fill();
  g.shadowBlur = 0;
  g.shadowColor = 'transparent';

  const view = sceneView(S, dev.w, dev.h);
  drawScene(scene.getContext('2d'), c, view.scale / dpr);
  const ox = coverClamp(Math.round(dev.cx + view.x), dev.x + dev.w - SCENE_W * view.scale, dev.x);
  const oy = coverClamp(Math.round(dev.cy + view.y), dev.y + dev.h - SCENE_H * view.scale, dev.y);
  g.save();
  roundedPath(g, dev.x, dev.y, dev.w, dev.h);
  g.clip();
  g.globalAlpha = 0.8 + 0.2 * S;
  g.drawImage(scene, 0, 0, SCENE_W, SCENE_H, ox, oy, SCENE_W * view.scale, SCENE_H * view.scale);
  g.restore();

  // Confetti flies from the chick over the edge of the capsule.
  const fromX = ox + chickX(m) * view.scale;
  const fromY = oy + (GRASS_ROW - CHICK_R) * view.scale;
  for (const bit of m.confetti) {
    g.globalAlpha = Math.max(0, Math.min(1, bit.alpha));
    g.fillStyle = bit.heart ? HEART : FLAKE;
    const px = Math.round(fromX + bit.x * dpr);
    const py = Math.round(fromY + bit.y * dpr);
    const u = Math.max(1, Math.round(view.scale / 2));
    if (bit.heart) {
      g.fillRect(px - u, py - u, u, u);
      g.fillRect(px + u, py - u, u, u);
      g.fillRect(px - u, py, 3 * u, u);
      g.fillRect(px, py + u, u, u);
    } else g.fillRect(px, py, u, u);
  }
  g.globalAlpha = 1;

  roundedPath(g, dev.x + dpr / 2, dev.y + dpr / 2, dev.w - dpr, dev.h - dpr);
  g.lineWidth = dpr;
  g.strokeStyle = S > 0.05 ? `hsl(${hue} / 0.55)` : 'rgba(255, 255, 255, 0.12)';
  g.stroke();
  return cap;
}
