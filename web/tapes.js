// SPDX-License-Identifier: MIT
// The tapes a reading found, listed with tpdecode's report: a damaged one as
// plainly damaged, its spans in words and what can be done about them, alone
// or with takes merged.
'use strict';

function report(text, failed) {
  const shown = $('report');
  shown.hidden = !text;
  shown.textContent = text;
  shown.classList.toggle('failed', Boolean(failed));
}

function clearTapes() {
  reading.urls.forEach((url) => URL.revokeObjectURL(url));
  reading.urls = [];
  $('tapes').textContent = '';
}

function plural(count, one, many) {
  return `${count} ${count === 1 ? one : many}`;
}

// To the millisecond, as tpdecode's report times a span.
function exactClock(s) {
  const millis = Math.round(Math.max(0, s) * 1000);
  return `${Math.floor(millis / 60000)}:${String(Math.floor(millis / 1000) % 60).padStart(2, '0')}.${String(millis % 1000).padStart(3, '0')}`;
}

// A damaged span in words, e.g. "Offsets 173 to 185 (13 bytes) were lost at 0:15.990 to 0:16.205 of the recording: dropout."
function damageInWords(span) {
  const bytes = span.last - span.first + 1;
  const where = bytes === 1 ? `Offset ${span.first} (1 byte) was lost` : `Offsets ${span.first} to ${span.last} (${bytes} bytes) were lost`;
  return `${where} at ${exactClock(span.start)} to ${exactClock(span.end)} of the recording: ${span.reason}.`;
}

// A report line's fields, each kept on one line: a header name in quotes, a
// range of offsets or times, a figure with its unit.
const ReportField = /"[^"]*"(?: (?:"[^"]*"|0x[0-9A-F?]{2}))*,?|0x[0-9A-F?]{2}(?: (?:"[^"]*"|0x[0-9A-F?]{2}))*,?|tape \d+:|\d+ body bytes,|speed [\d.]+%,|offsets? [\d-]+(?: and [\d-]+)*|at [\d:.]+-[\d:.]+|\([^)]*\)[;,]?|tapes [\d, ]+\d:|from tape \d+;?|\S+/g;

function reportLine(text, className) {
  const line = document.createElement('code');
  if (className)
    line.className = className;
  let at = 0;
  for (const match of text.matchAll(ReportField)) {
    if (match.index > at)
      line.append(text.slice(at, match.index));
    const field = document.createElement('span');
    field.className = 'field-part';
    field.textContent = match[0];
    line.append(field);
    at = match.index + match[0].length;
  }
  if (at < text.length)
    line.append(text.slice(at));
  return line;
}

// What each reason of tpdecode's means and what can be done about it, as the README's table gives them.
const ReasonAdvice = [
  ['dropout', 'A dropout: the signal fell far below its level (worn or creased tape, dirt on the head, a loose cable). '
    + 'Clean the deck\'s head and record the tape again; record it twice and merge the takes, as dropouts rarely fall in the same place.'],
  ['noise', 'Noise: a byte too loud or too ragged to be trusted (hiss, clicks, hum, a clipped signal). Bring the level to -12 to -3 dBFS '
    + 'at the pilot, use the line input rather than a microphone, turn off the sound card\'s effects, and record again.'],
  ['framing error', 'A framing error: no start or stop where a byte\'s should be (the tape\'s speed jumped, or the signal broke up). '
    + 'Record again, on another deck if the speed wavers, and merge the takes.'],
  ['type bytes disagree', 'Two clean copies of the type byte differ. Record again, and merge the takes.'],
  ['signal lost', 'The signal stopped in the body and did not come back. Record the whole tape again, from before its first pilot tone '
    + 'to a few seconds after its end.'],
  ['recording ends inside', 'The recording stopped before the tape did. Record again and let it run past the tape\'s end.'],
  ['no body', 'A header with no body after it. Record the whole tape; if it stops there on the cassette too, that part of the tape is blank.'],
  ['no gap', 'The recording began after the tape\'s start. Start recording before the first pilot tone.'],
  ['another recording begins', 'A recording was started over this one, and what it covered is gone from this cassette. '
    + 'Look for another copy of the program.'],
  ['bad samples', 'Samples of a float file that are not numbers. Export the recording again as 16 or 24-bit integers.'],
  ['click', 'A click: a sample or two far off the tape\'s signal (a scratch, static, a sound card\'s glitch). '
    + 'Record again and merge the takes: a click rarely falls in the same place twice.'],
  ['timing break', 'The recording\'s timing jumped (a splice, samples the sound card dropped or played twice), so the bytes after it '
    + 'may lie a few places off. Record from another copy, or capture again with the machine less busy.'],
  ['takes disagree', 'Two takes read the byte clean but differently, as two saves of an edited program would. '
    + 'Merge only takes of the same save; a third take tells which reads right.'],
  ['samples lost in capture', 'The page fell behind the sound card and samples were lost. Listen again with the device less busy.'],
];

// What is left to do for a damaged tape: by what happened to it, or one more take if takes were merged.
function damagedAdvice(tape) {
  if (tape.numbers.length < 2) {
    const said = ReasonAdvice.filter((entry) => tape.damage.some((span) => span.reason.startsWith(entry[0])));
    return said.length ? said.map((entry) => entry[1]).join(' ') : 'Record the tape again, or record it twice and merge the takes.';
  }
  const disagree = tape.damage.some((span) => span.reason === 'takes disagree');
  return `Its ${tape.numbers.length} takes merged still leave ${tape.damage.length === 1 ? 'this span' : 'these spans'} lost`
    + `${disagree ? ', or read differently' : ''}: record one more take of the tape into the same recording and read it again with merging on`
    + `${disagree ? '; where the takes disagree, the third take decides' : ''}.`;
}

function tapeItem(tape) {
  const item = document.createElement('li');
  const damaged = tape.damage.length > 0;
  item.classList.toggle('damaged', damaged);
  item.append(reportLine(tape.report));
  if (tape.takes)
    item.append(reportLine(tape.takes, 'takes'));
  if (damaged) {
    const warning = document.createElement('p');
    warning.className = 'warning';
    const strong = document.createElement('strong');
    strong.textContent = `Tape ${tape.number} is damaged. `;
    warning.append(strong, tape.damage.map(damageInWords).join(' '));
    item.append(warning);
  }
  const link = document.createElement('a');
  link.className = damaged ? 'download damaged' : 'download';
  link.href = URL.createObjectURL(new Blob([tape.image], { type: 'application/octet-stream' }));
  reading.urls.push(link.href);
  link.download = tape.name;
  link.textContent = damaged ? `Download damaged tape ${tape.number}` : `Download tape ${tape.number}`;
  item.append(link);
  if (damaged) {
    const why = document.createElement('p');
    why.className = 'hint';
    why.textContent = `The bytes lost are 0x00 in this file, so the program will not run as it was saved. ${damagedAdvice(tape)}`;
    link.setAttribute('aria-describedby', `why-${tape.number}`);
    why.id = `why-${tape.number}`;
    item.append(why);
  }
  return item;
}

function showTapes() {
  clearTapes();
  if (!reading.listing)
    return;
  const tapes = $('merge').checked ? reading.listing.merged : reading.listing.alone;
  tapes.forEach((tape) => $('tapes').append(tapeItem(tape)));
  if (reading.finished)
    countTapes();
  drawPicture();
}

// The tapes shown are counted: with merging on, a tape of several takes is one.
function countTapes() {
  const shown = $('merge').checked ? reading.listing.merged : reading.listing.alone;
  const takes = reading.listing.alone.length;
  const merged = shown.length < takes ? ` (merged from ${plural(takes, 'take', 'takes')})` : '';
  $('reading').textContent = `Read ${plural(shown.length, 'tape', 'tapes')}${merged} from channel ${reading.finished.channel}.`;
}
