// SPDX-License-Identifier: MIT
// The reading half's picture of a recording: a timeline of the tapes found,
// their sections and their damage, and the signal at any point of it, drawn
// from the samples and half-cycles the decoder kept in its worker (signal.js).
'use strict';

// The decoder's TapePart and HalfClass, as the worker gives them.
const PartPilot = 1;
const PartHeader = 2;
const PartGap = 3;
const PartBody = 4;
const ClassShort = 0;
const ClassLong = 1;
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
