// SPDX-License-Identifier: MIT
// The reading half's picture of a recording: a timeline of the tapes found,
// their sections and their damage, and the signal at any point of it, drawn
// from the samples and half-cycles the decoder kept in its worker, with its sound.
'use strict';

// The decoder's TapePart and HalfClass, as the worker gives them.
const PartPilot = 1;
const PartHeader = 2;
const PartGap = 3;
const PartBody = 4;
const ClassShort = 0;
const ClassLong = 1;
// The signal is shown this far either side of a point or a span, and a
// longer span from its start only this far.
const SignalSideSeconds = 0.05;
const SignalLongestSeconds = 0.25;
const SoundSeconds = 1;
// The sound is brought to this level where the tape has its usual one.
const SoundLevel = 0.5;
const SoundGainMost = 30;
const SignalHeight = 200;
// Axis ticks, in seconds, no closer than this many pixels.
const TickSteps = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600];
const TickPixels = 64;

const picture = {
  seconds: 0,  // of the recording read so far
  segments: [],  // {tape, part, start, end}
  frame: 0,
  requests: new Map(),  // id to the resolve of a signal asked of the worker
  nextRequest: 1,
  view: null,  // what the signal view shows: {from, to, center, span, signal, level}
  sound: null,  // {context, source}
  resizing: null,
};

function clock(s) {
  const whole = Math.max(0, Math.floor(s));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

function resetPicture() {
  picture.seconds = 0;
  picture.segments = [];
  picture.view = null;
  stopSound();
  for (const resolve of picture.requests.values())
    resolve(null);
  picture.requests.clear();
  $('picture').hidden = true;
  $('signal').hidden = true;
  $('picture-bands').textContent = '';
  $('picture-axis').textContent = '';
}

// What the worker says of the tapes' sections and how far it has read.
function pictureProgress(message) {
  if (message.segments)
    picture.segments = message.segments;
  picture.seconds = Math.max(picture.seconds, message.seconds || 0);
  if (!picture.frame)
    picture.frame = requestAnimationFrame(() => { picture.frame = 0; drawPicture(); });
}

// The header as the report shows it, e.g. "HELLO ".
function headerShown(report) {
  const match = report.match(/^tape \d+: \S+ \S+ (.*), \d+ body bytes,/);
  return match ? match[1] : '';
}

// The sections of a tape, named and shaded as the playing half's timeline names them.
function sectionsOf(number) {
  const sections = [];
  let headerSeen = false;
  for (const segment of picture.segments) {
    if (segment.tape !== number)
      continue;
    let shade = 4;
    if (segment.part === PartPilot)
      shade = headerSeen ? 3 : 0;
    else if (segment.part === PartHeader)
      shade = 1;
    else if (segment.part === PartGap)
      shade = 2;
    headerSeen = headerSeen || segment.part === PartHeader;
    sections.push({ shade, name: ['first pilot', 'header', 'gap', 'second pilot', 'body'][shade], start: segment.start, end: segment.end });
  }
  return sections;
}

// The bands, marks and joins to draw: every tape as found, finished or still being read.
function timelineItems() {
  const listing = reading.listing || { alone: [], merged: [] };
  const bands = new Map();
  for (const tape of listing.alone) {
    bands.set(tape.number, { number: tape.number, start: tape.start, end: tape.end, tape,
      label: `${tape.number} ${headerShown(tape.report)}`, words: tape.report });
  }
  for (const segment of picture.segments) {
    if (bands.has(segment.tape))
      continue;
    bands.set(segment.tape, { number: segment.tape, start: segment.start, end: segment.end, tape: null,
      label: `${segment.tape}`, words: `tape ${segment.tape}: being read` });
  }
  for (const segment of picture.segments) {
    const band = bands.get(segment.tape);
    if (!band.tape)
      band.end = Math.max(band.end, segment.end);
  }
  const marks = [];
  for (const tape of listing.alone)
    tape.damage.forEach((span, index) => marks.push({ key: `${tape.number}-${index}`, tape, span, words: `Tape ${tape.number}: ${damageInWords(span)}` }));
  const joins = [];
  if ($('merge').checked) {
    for (const merged of listing.merged) {
      if (merged.numbers.length < 2)
        continue;
      const takes = merged.numbers.map((number) => bands.get(number)).filter(Boolean);
      if (takes.length > 1)
        joins.push({ key: merged.numbers.join('-'), takes, words: `Tapes ${merged.numbers.join(', ')} merged into tape ${merged.number}` });
    }
  }
  return { bands: [...bands.values()], marks, joins };
}

// Elements kept from one drawing to the next by key, so that focus stays where it was.
function keyed(parent, key, make) {
  let element = parent.querySelector(`[data-key="${key}"]`);
  if (!element) {
    element = make();
    element.dataset.key = key;
    parent.append(element);
  }
  element.dataset.drawn = 'yes';
  return element;
}

function place(element, start, end, total) {
  element.style.left = `${(100 * start) / total}%`;
  element.style.width = `${(100 * Math.max(0, end - start)) / total}%`;
  element.dataset.start = start.toFixed(3);
  element.dataset.end = end.toFixed(3);
}

function drawPicture() {
  const items = timelineItems();
  const bands = items.bands;
  const marks = items.marks;
  const joins = items.joins;
  const total = Math.max(picture.seconds, ...bands.map((band) => band.end));
  $('picture').hidden = !(total > 0) || (bands.length === 0 && !reading.listen);
  if ($('picture').hidden)
    return;
  const row = $('picture-bands');
  row.dataset.seconds = total.toFixed(3);
  row.querySelectorAll('[data-key]').forEach((element) => { element.dataset.drawn = ''; });
  for (const band of bands) {
    const button = keyed(row, `band-${band.number}`, () => {
      const made = document.createElement('button');
      made.type = 'button';
      made.className = 'band';
      made.addEventListener('click', (event) => openAtBand(event, made));
      return made;
    });
    place(button, band.start, band.end, total);
    button.dataset.tape = band.number;
    button.setAttribute('aria-label', band.words);
    button.title = band.words;
    const shades = band.tape && band.tape.damage.length ? 'band damaged' : 'band';
    button.className = shades;
    const sections = sectionsOf(band.number);
    const length = Math.max(1e-9, band.end - band.start);
    const shown = sections.map((section) => `<i class="s${section.shade}" style="left:${(100 * (section.start - band.start)) / length}%;`
      + `width:${(100 * (section.end - section.start)) / length}%"></i>`).join('');
    if (button.dataset.shown !== shown) {
      button.innerHTML = `${shown}<span class="band-label"></span>`;
      button.dataset.shown = shown;
    }
    button.querySelector('.band-label').textContent = band.label;
  }
  for (const mark of marks) {
    const button = keyed(row, `mark-${mark.key}`, () => {
      const made = document.createElement('button');
      made.type = 'button';
      made.className = 'mark';
      made.addEventListener('click', () => openSignal(made.span.start, made.span, made));
      return made;
    });
    place(button, mark.span.start, mark.span.end, total);
    button.span = mark.span;
    button.dataset.first = mark.span.first;
    button.dataset.last = mark.span.last;
    button.dataset.tape = mark.tape.number;
    button.setAttribute('aria-label', mark.words);
    button.title = mark.words;
  }
  for (const join of joins) {
    const line = keyed(row, `join-${join.key}`, () => {
      const made = document.createElement('span');
      made.className = 'join';
      made.setAttribute('role', 'img');
      return made;
    });
    const first = join.takes[0];
    const last = join.takes[join.takes.length - 1];
    place(line, (first.start + first.end) / 2, (last.start + last.end) / 2, total);
    line.setAttribute('aria-label', join.words);
    line.title = join.words;
  }
  row.querySelectorAll('[data-key]').forEach((element) => {
    if (element.dataset.drawn !== 'yes')
      element.remove();
  });
  drawAxis(total);
}

function drawAxis(total) {
  const axis = $('picture-axis');
  const width = axis.clientWidth || 1;
  const step = TickSteps.find((s) => (s / total) * width >= TickPixels) || TickSteps[TickSteps.length - 1];
  const shown = [];
  for (let at = 0; at <= total; at += step)
    shown.push(at);
  const key = `${step}/${total.toFixed(1)}/${width}`;
  if (axis.dataset.key === key)
    return;
  axis.dataset.key = key;
  axis.textContent = '';
  for (const at of shown) {
    const tick = document.createElement('span');
    tick.style.left = `${(100 * at) / total}%`;
    tick.textContent = clock(at);
    // The last label would run past the edge: it ends at its tick instead.
    if ((at / total) * width > width - TickPixels / 2)
      tick.className = 'end';
    axis.append(tick);
  }
}

// A band clicked opens the signal where it was clicked; from the keyboard, where its body starts.
function openAtBand(event, band) {
  const row = $('picture-bands');
  const total = Number(row.dataset.seconds);
  let at;
  if (event.detail > 0) {
    const box = row.getBoundingClientRect();
    at = ((event.clientX - box.left) / box.width) * total;
  } else {
    const body = sectionsOf(Number(band.dataset.tape)).find((section) => section.shade === 4);
    at = body ? body.start : Number(band.dataset.start);
  }
  openSignal(at, null, band);
}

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

function startPicture() {
  $('signal-play').addEventListener('click', guarded(playSignal, 'report'));
  $('picture-bands').addEventListener('click', (event) => {
    if (event.target !== $('picture-bands'))
      return;
    const box = $('picture-bands').getBoundingClientRect();
    openSignal(((event.clientX - box.left) / box.width) * Number($('picture-bands').dataset.seconds), null, null);
  });
  new ResizeObserver(() => {
    if (!$('picture').hidden)
      drawPicture();
    if (!$('signal').hidden)
      drawSignal();
  }).observe($('read'));
}
