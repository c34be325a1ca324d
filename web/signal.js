// SPDX-License-Identifier: MIT
// The signal at a point of the recording, drawn from what the decoder kept in
// its worker: the working samples as it received them, the half-cycles it
// measured with the byte and bit each was read as, the damaged spans and the
// level the tape usually has; and the second around it, sounded.
'use strict';

// The signal is shown this far either side of a point or a span, and a
// longer span from its start only this far.
const SignalSideSeconds = 0.05;
const SignalLongestSeconds = 0.25;
const SoundSeconds = 1;
// The sound is brought to this level where the tape has its usual one.
const SoundLevel = 0.5;
const SoundGainMost = 30;
const SignalHeight = 200;

// Asks the worker that read the recording for the signal from `from` to `to` seconds.
function askSignal(from, to) {
  const worker = reading.worker || reading.finishing || reading.kept;
  if (!worker)
    return Promise.resolve(null);
  const id = picture.nextRequest++;
  return new Promise((resolve) => {
    picture.requests.set(id, resolve);
    worker.postMessage({ kind: 'signal', id, from, to });
  });
}

function answerSignal(message) {
  const resolve = picture.requests.get(message.id);
  picture.requests.delete(message.id);
  if (resolve)
    resolve(message);
}

function halvesOf(signal) {
  const halves = [];
  const n = signal.halves;
  for (let i = 0; i + 8 <= n.length; i += 8) {
    halves.push({ start: n[i], end: n[i] + n[i + 1] / 1e6, tape: n[i + 2], offset: n[i + 3], bit: n[i + 4], high: n[i + 5] === 1,
      kind: n[i + 6], part: n[i + 7] });
  }
  return halves;
}

// Every damaged span of the tapes as found, with its tape.
function damagedSpans() {
  const listing = reading.listing || { alone: [] };
  return listing.alone.flatMap((tape) => tape.damage.map((span) => Object.assign({ tape: tape.number }, span)));
}

function isLost(half, spans) {
  return half.offset >= 0 && spans.some((span) => span.tape === half.tape && half.offset >= span.first && half.offset <= span.last);
}

// The level the tape usually has: the middle of the peaks of the half-cycles read clean.
function usualLevel(signal, halves, spans) {
  const peaks = [];
  for (const half of halves) {
    if ((half.kind !== ClassShort && half.kind !== ClassLong) || isLost(half, spans) || half.tape === 0)
      continue;
    const from = Math.max(0, Math.floor(half.start * signal.rate) - signal.first);
    const to = Math.min(signal.samples.length, Math.ceil(half.end * signal.rate) - signal.first);
    let peak = 0;
    for (let i = from; i < to; ++i)
      peak = Math.max(peak, Math.abs(signal.samples[i]));
    if (to > from)
      peaks.push(peak);
  }
  peaks.sort((a, b) => a - b);
  return peaks.length ? peaks[Math.floor(peaks.length / 2)] : 0;
}

function decibels(level) {
  return level > 0 ? `${(20 * Math.log10(level)).toFixed(1)} dBFS` : '-inf dBFS';
}

// Opens the view of the signal at a point, or at a damaged span.
async function openSignal(at, span, opener) {
  const from = (span ? span.start : at) - SignalSideSeconds;
  const to = (span ? Math.min(span.end, span.start + SignalLongestSeconds) : at) + SignalSideSeconds;
  const middle = (from + to) / 2;
  const signal = await askSignal(Math.max(0, middle - SoundSeconds / 2), middle + SoundSeconds / 2);
  if (!signal)
    return;
  stopSound();
  const halves = halvesOf(signal);
  const spans = damagedSpans();
  picture.view = { from, to, at, span, signal, halves, spans, level: usualLevel(signal, halves, spans), opener };
  $('signal').hidden = false;
  drawSignal();
  describeSignal();
  document.body.dataset.signals = Number(document.body.dataset.signals || 0) + 1;
}

function describeSignal() {
  const view = picture.view;
  const shown = view.halves.filter((half) => half.end > view.from && half.start < view.to);
  const offsets = [...new Set(shown.filter((half) => half.offset >= 0).map((half) => half.offset))];
  const lost = view.spans.filter((span) => span.end > view.from && span.start < view.to);
  const where = view.span ? `${exactClock(view.span.start)} to ${exactClock(view.span.end)}` : exactClock(view.at);
  $('signal-title').textContent = `The signal at ${where}`;
  const words = [];
  for (const span of lost)
    words.push(`Tape ${span.tape}: ${damageInWords(span)}`);
  if (offsets.length)
    words.push(`Shown: offsets ${offsets[0]} to ${offsets[offsets.length - 1]} of tape ${shown.find((half) => half.offset >= 0).tape}.`);
  else
    words.push('Shown: no byte is read here.');
  words.push(view.level > 0 ? `The tape's usual level here is ${decibels(view.level)}.` : 'No half-cycle here was read clean, so the tape\'s usual level is not known here.');
  const kept = view.signal.kept;
  if (view.to > kept && !(reading.worker || reading.finishing))
    words.push(`The page keeps the signal of the first ${formatHours(kept)} of a recording; this is past it.`);
  $('signal-words').textContent = words.join(' ');
  const box = $('signal');
  box.dataset.from = view.from.toFixed(3);
  box.dataset.to = view.to.toFixed(3);
  box.dataset.lost = lost.map((span) => `${span.tape}:${span.first}-${span.last}`).join(' ');
  box.dataset.offsets = offsets.join(' ');
  $('signal-canvas').setAttribute('aria-label', `The signal from ${exactClock(view.from)} to ${exactClock(view.to)}: the waveform, the bytes by offset and the bits read clean or lost.`);
}

function drawSignal() {
  const view = picture.view;
  if (!view)
    return;
  const canvas = $('signal-canvas');
  const width = canvas.clientWidth || 300;
  const ratio = window.devicePixelRatio || 1;
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(SignalHeight * ratio);
  const g = canvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  const style = getComputedStyle(document.documentElement);
  const color = (name) => style.getPropertyValue(name).trim();
  g.fillStyle = '#fff';
  g.fillRect(0, 0, width, SignalHeight);
  const x = (t) => ((t - view.from) / (view.to - view.from)) * width;
  const top = 18;
  const bottom = 150;
  const middle = (top + bottom) / 2;
  const signal = view.signal;
  const halves = view.halves;
  const spans = view.spans;
  let peak = view.level * 1.5;
  for (let i = 0; i < signal.samples.length; ++i) {
    const t = (signal.first + i) / signal.rate;
    if (t >= view.from && t <= view.to)
      peak = Math.max(peak, Math.abs(signal.samples[i]));
  }
  const scale = (bottom - top) / 2 / (peak || 1);
  // The damaged spans, shaded.
  g.fillStyle = 'rgba(163, 38, 27, 0.14)';
  for (const span of spans) {
    if (span.end > view.from && span.start < view.to)
      g.fillRect(x(span.start), top, Math.max(2, x(span.end) - x(span.start)), bottom - top);
  }
  // The byte grid, with each byte's offset.
  g.font = '11px ui-monospace, monospace';
  g.textBaseline = 'top';
  let labelEnd = -Infinity;
  let last = null;
  for (const half of halves) {
    if (half.end <= view.from || half.start >= view.to)
      continue;
    if (half.offset >= 0 && (!last || last.offset !== half.offset || last.tape !== half.tape)) {
      const at = x(half.start);
      g.strokeStyle = color('--line');
      g.lineWidth = 1;
      g.beginPath();
      g.moveTo(at, top - 4);
      g.lineTo(at, bottom);
      g.stroke();
      const text = String(half.offset);
      if (at + 3 > labelEnd) {
        g.fillStyle = isLost(half, spans) ? color('--bad') : color('--ink');
        g.fillText(text, Math.max(0, at + 3), 2);
        labelEnd = at + 3 + g.measureText(text).width + 6;
      }
    }
    last = half;
  }
  // The offsets lost, named across their span.
  for (const span of spans) {
    if (span.end <= view.from || span.start >= view.to)
      continue;
    const text = span.first === span.last ? `${span.first} lost` : `${span.first}-${span.last} lost`;
    const left = Math.max(0, x(span.start));
    const room = Math.min(width, x(span.end)) - left;
    g.fillStyle = color('--bad');
    g.fillText(text, left + Math.max(2, (room - g.measureText(text).width) / 2), top + 2);
  }
  // The usual level, either side of the middle.
  if (view.level > 0) {
    g.strokeStyle = color('--accent');
    g.setLineDash([4, 4]);
    for (const sign of [1, -1]) {
      g.beginPath();
      g.moveTo(0, middle - sign * view.level * scale);
      g.lineTo(width, middle - sign * view.level * scale);
      g.stroke();
    }
    g.setLineDash([]);
  }
  // The waveform as the decoder received it.
  g.strokeStyle = color('--ink');
  g.lineWidth = 1.25;
  g.beginPath();
  let started = false;
  for (let i = 0; i < signal.samples.length; ++i) {
    const t = (signal.first + i) / signal.rate;
    if (t < view.from - 1 / signal.rate || t > view.to + 1 / signal.rate)
      continue;
    const y = middle - signal.samples[i] * scale;
    if (started)
      g.lineTo(x(t), y);
    else
      g.moveTo(x(t), y);
    started = true;
  }
  g.stroke();
  // The usual level's name on a patch of its own, readable over the waveform.
  if (view.level > 0) {
    const label = 'usual level';
    const labelY = Math.max(top, middle - view.level * scale - 15);
    g.fillStyle = 'rgba(255, 255, 255, 0.85)';
    g.fillRect(2, labelY, g.measureText(label).width + 6, 14);
    g.fillStyle = color('--accent');
    g.fillText(label, 5, labelY + 1);
  }
  // Each half-cycle: read clean into a byte, lost, or outside the bytes.
  const strip = bottom + 6;
  for (const half of halves) {
    if (half.end <= view.from || half.start >= view.to)
      continue;
    const lost = isLost(half, spans) || spans.some((span) => (span.tape === half.tape || half.tape === 0) && half.end > span.start && half.start < span.end)
      || (half.kind !== ClassShort && half.kind !== ClassLong && half.tape !== 0 && half.part === PartBody);
    const inByte = half.offset >= 0 && (half.part === PartBody || half.part === PartHeader);
    g.fillStyle = lost ? color('--bad') : inByte ? color('--body') : color('--gap');
    const left = x(half.start);
    const right = x(half.end);
    g.fillRect(left, half.high ? strip : strip + 8, Math.max(1, right - left - 1), 8);
    if (half.bit >= 0 && right - left > 9 && half.high) {
      g.fillStyle = '#fff';
      g.font = '8px ui-monospace, monospace';
      g.fillText(String(half.bit), left + 1, strip);
      g.font = '11px ui-monospace, monospace';
    }
  }
  // The times at both ends.
  g.fillStyle = color('--ink');
  g.textBaseline = 'bottom';
  g.fillText(exactClock(view.from), 2, SignalHeight - 2);
  const end = exactClock(view.to);
  g.fillText(end, width - g.measureText(end).width - 2, SignalHeight - 2);
}

function stopSound() {
  const sound = picture.sound;
  if (sound && sound.source) {
    sound.source.onended = null;
    sound.source.stop();
    sound.source.disconnect();
    sound.source = null;
    document.body.dataset.signalSound = 'ended';
  }
}

// The second around the view, at the decoder's own rate, brought to a level that is heard.
async function playSignal() {
  const view = picture.view;
  if (!view || !view.signal.samples.length)
    return;
  stopSound();
  if (!picture.sound)
    picture.sound = { context: new AudioContext(), source: null };
  const sound = picture.sound;
  const samples = view.signal.samples;
  const buffer = sound.context.createBuffer(1, samples.length, view.signal.rate);
  const gain = view.level > 0 ? Math.min(SoundGainMost, SoundLevel / view.level) : 1;
  const channel = buffer.getChannelData(0);
  for (let i = 0; i < samples.length; ++i)
    channel[i] = Math.max(-1, Math.min(1, samples[i] * gain));
  const source = sound.context.createBufferSource();
  source.buffer = buffer;
  source.connect(sound.context.destination);
  source.onended = () => {
    if (sound.source === source) {
      sound.source.disconnect();
      sound.source = null;
      document.body.dataset.signalSound = 'ended';
    }
  };
  await sound.context.resume();
  source.start();
  sound.source = source;
  document.body.dataset.signalSound = 'playing';
}
