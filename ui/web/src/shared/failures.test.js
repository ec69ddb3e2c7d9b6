import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  DEFAULT_FAILURE_LINE,
  describeFailure,
  errorCode,
  errorMessage,
  failureCopy,
  pasteFailureToast,
  withProductName,
} from './failures.js';

function quietly(fn) {
  const warned = [];
  const saved = console.warn;
  console.warn = (...args) => warned.push(args);
  try {
    return { value: fn(), warned };
  } finally {
    console.warn = saved;
  }
}

test('describeFailure shows catalogued lines and refusals, and never a plain failure’s native text', () => {
  const cases = [
    [{ code: 'refused', message: 'X' }, undefined, 'X', null, false],
    [{ code: 'refused', message: '   ' }, undefined, DEFAULT_FAILURE_LINE, 'support', true],
    [{ code: 'command_failed', message: 'sqlite: disk I/O error' }, 'Could not save.', 'Could not save.', 'support', true],
    [{ code: 'command_failed', message: 'sqlite: disk I/O error' }, undefined, DEFAULT_FAILURE_LINE, 'support', true],
    [{ code: 'no_such_code', message: 'm' }, undefined, DEFAULT_FAILURE_LINE, 'support', true],
    [{ code: 'model_missing', message: 'm' }, 'ignored', 'No speech model installed — download one to start dictating.', 'models', false],
    ['Command x not found', undefined, DEFAULT_FAILURE_LINE, 'support', true],
    [null, undefined, DEFAULT_FAILURE_LINE, 'support', true],
  ];
  for (const [error, fallback, line, kind, warns] of cases) {
    const { value, warned } = quietly(() => describeFailure(error, fallback));
    assert.equal(value.line, line, JSON.stringify(error));
    assert.equal(value.action?.kind ?? null, kind, JSON.stringify(error));
    assert.equal(warned.length > 0, warns, JSON.stringify(error));
    if (warns) assert.equal(warned[0][0], '[murmel] uncatalogued failure:');
  }
});

test('error helpers read command errors and treat anything else as text', () => {
  assert.equal(errorMessage({ code: 'refused', message: 'no' }), 'no');
  assert.equal(errorMessage('bare'), 'bare');
  assert.equal(errorMessage({ code: 1, message: 'x' }), '[object Object]');
  assert.equal(errorCode({ code: 'c', message: 'm' }), 'c');
  assert.equal(errorCode({ code: 'c' }), undefined);
  assert.equal(failureCopy('constructor').line, DEFAULT_FAILURE_LINE, 'object keys are not codes');
});

test('a paste failure offers copying again, worded by whether the text is on the clipboard', () => {
  const confirmed = pasteFailureToast({ code: 'paste_not_confirmed', id: 'e1' });
  assert.equal(confirmed.line, 'The paste may not have landed — the text is on your clipboard.');
  assert.deepEqual(confirmed.action, { kind: 'copy-again', label: 'Copy again', arg: 'e1' });
  assert.match(pasteFailureToast({ code: 'other', id: 'e2' }).line, /not on your clipboard/);
});

test('withProductName replaces the whole product word except in "Murmel Test"', () => {
  const cases = [
    ['Murmel needs access.', 'Dictr', 'Dictr needs access.'],
    ["Murmel's helper", 'Dictr', "Dictr's helper"],
    ['Run Murmel Test first, then Murmel.', 'Dictr', 'Run Murmel Test first, then Dictr.'],
    ['Murmelly stays', 'Dictr', 'Murmelly stays'],
    ['Murmel', 'Murmel', 'Murmel'],
    ['Murmel', '  ', 'Murmel'],
    ['Murmel', undefined, 'Murmel'],
  ];
  for (const [text, name, want] of cases) assert.equal(withProductName(text, name), want);
});
