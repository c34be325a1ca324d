// SPDX-License-Identifier: MIT
// Reading on the page: a recording chosen, dropped or heard on the line-in
// goes to the worker, and the tapes it finds are listed with tpdecode's
// report, a damaged one as plainly damaged, alone or with takes merged.
'use strict';

const reading = {
  name: '',  // the recording's name, for the tapes' file names
  worker: null,
  listen: null,  // {context, stream, node}
  listing: null,  // {alone, merged, channel}, as the worker last sent it
  urls: [],
  inFlight: 0,  // blocks posted to the worker and not yet read
  drained: null,  // resolves when a block is read
  captured: 0,  // frames the line-in delivered
  current: null,  // the file reading going on
  finishing: null,  // the worker of a capture stopped, finishing its tape
  kept: null,  // the worker of the last reading, kept for the view of its signal
  finished: null,  // {channel} once a reading is done, for the line that counts the tapes shown
  offered: null,  // a tape image chosen as a recording, offered for playing
};
// Blocks of decoded samples posted to the worker at a time, and how many may wait.
const PostFrames = 1 << 16;
const PostsAhead = 4;
const LiveFrames = 2048;
// decodeAudioData resamples to its context's rate: a file whose rate is known
// keeps it, anything else gets this.
const DefaultDecodeRate = 48000;
// The smallest file that could be too long to decode: 2^28 frames of Opus at its lowest rate, 6 kbit/s.
const MaybeTooLong = Math.floor(((BrowserDecodeFrames / 48000) * 6000) / 8);

// The page's own script, so that the worker runs the same code and wasm.
const PageScript = InWorker ? '' : document.currentScript.textContent;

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

function showReading(prefix, message) {
  $('reading').textContent = `${prefix}: ${message.section} at ${formatClock(message.seconds)}.`;
}

function setReadingControls() {
  const listening = Boolean(reading.listen);
  const listenOff = listening || Boolean(reading.worker);
  // Focus goes to the control that now makes sense before the one it was on is disabled.
  if (!listenOff)
    $('listen').disabled = false;
  if (listening)
    $('stop-listening').disabled = false;
  if (listening && document.activeElement === $('listen'))
    $('stop-listening').focus();
  if (!listenOff && document.activeElement === $('stop-listening'))
    $('listen').focus();
  $('listen').disabled = listenOff;
  $('stop-listening').disabled = !listening;
  $('level-field').hidden = !listening;
}

function endWorker() {
  if (reading.finishing) {
    reading.finishing.terminate();
    reading.finishing.ended();
    reading.finishing = null;
  }
  const worker = reading.worker;
  reading.worker = null;
  reading.inFlight = 0;
  if (worker) {
    worker.terminate();
    worker.ended();
  }
  if (reading.drained)
    reading.drained();
}

// A worker of its own for each reading, running the page's own script; it
// says what it finds through onMessage. Resolves to the worker once it is
// ready, with worker.done resolving when it has finished or is ended.
function startWorker(onMessage) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(`data:text/javascript,${encodeURIComponent(PageScript)}`);
    reading.worker = worker;
    worker.done = new Promise((ended) => { worker.ended = ended; });
    let ready = false;
    worker.onerror = (event) => {
      event.preventDefault();
      const why = event.message || 'the reader stopped';
      if (ready)
        onMessage({ kind: 'failed', why });
      else
        reject(new Error(why));
      worker.ended();
    };
    worker.onmessage = (event) => {
      const message = event.data;
      if (message.kind === 'signal') {
        answerSignal(message);
        return;
      }
      if (reading.worker !== worker && reading.finishing !== worker)
        return;
      if (message.kind === 'ready') {
        ready = true;
        resolve(worker);
        return;
      }
      if (message.kind === 'progress') {
        reading.inFlight = Math.max(0, reading.inFlight - 1);
        if (reading.drained)
          reading.drained();
        pictureProgress(message);
      }
      if (message.kind === 'tapes' || message.kind === 'done') {
        reading.listing = message;
        pictureProgress(message);
        showTapes();
      }
      onMessage(message);
      if (message.kind === 'done' || message.kind === 'failed')
        worker.ended();
    };
  });
}

function finishReading(message, recording) {
  const found = message.alone.length;
  report(found ? '' : `tpdecode: no tape found in '${recording}'`, !found);
  reading.finished = found ? { channel: message.channel } : null;
  if (found)
    countTapes();
  else
    $('reading').textContent = 'No tape found.';
}

// A reading starts afresh: no tapes, no report, no worker left from the last.
function beginReading(name) {
  endWorker();
  if (reading.kept)
    reading.kept.terminate();
  reading.kept = null;
  reading.listing = null;
  reading.finished = null;
  clearTapes();
  resetPicture();
  report('');
  clearOffers();
  clearDropError();
  // The play half's offer to read a recording is answered by reading one.
  if (playing.offered) {
    $('offer').hidden = true;
    playing.offered = null;
  }
  reading.name = name;
}

// A worker that read its recording to the end stays for the view of its signal.
function readingDone() {
  if (reading.worker && reading.listing) {
    reading.kept = reading.worker;
    reading.worker = null;
  }
  endWorker();
  setReadingControls();
  document.body.dataset.readings = Number(document.body.dataset.readings || 0) + 1;
}

// Runs a worker on one recording until it is done, started by start(worker).
async function runReading(start, prefix) {
  const worker = await startWorker((message) => {
    if (message.kind === 'progress')
      showReading(`${prefix} ${Math.floor(100 * message.share)} %`, message);
    else if (message.kind === 'done')
      finishReading(message, reading.name);
    else if (message.kind === 'failed') {
      report(`tpdecode: cannot read '${reading.name}' as audio: ${message.why}`, true);
      $('reading').textContent = '';
    }
  });
  await start(worker);
  await worker.done;
}

function formatHours(s) {
  const minutes = Math.floor(s / 60);
  return `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
}

function decodeLimitText() {
  return `the browser decodes fewer than ${BrowserDecodeFrames} frames at once (${formatHours(BrowserDecodeFrames / 8000)} at 8000 Hz, `
    + `${formatHours(BrowserDecodeFrames / 44100)} at 44.1 kHz); as a WAV it is read in any length`;
}

// Anything but a WAV of PCM or float samples is decoded whole by the browser
// and then posted to the worker a block at a time.
async function decodeWhole(file, rate) {
  $('reading').textContent = 'Decoding the recording…';
  let audio;
  try {
    const bytes = await file.arrayBuffer();
    audio = await new OfflineAudioContext(1, 1, rate).decodeAudioData(bytes);
  } catch (error) {
    // Past a few megabytes the file may be audio longer than the browser decodes.
    return file.size < MaybeTooLong ? 'the browser cannot decode it' : `the browser cannot decode it; if it is audio, it may be too long: ${decodeLimitText()}`;
  }
  await runReading((worker) => {
    worker.postMessage({ kind: 'start', name: reading.name, rate: audio.sampleRate, channels: audio.numberOfChannels });
    return (async () => {
      for (let from = 0; from < audio.length; from += PostFrames) {
        while (reading.inFlight >= PostsAhead && reading.worker === worker)
          await new Promise((resolve) => { reading.drained = resolve; });
        if (reading.worker !== worker)
          return;
        const to = Math.min(audio.length, from + PostFrames);
        const channels = [];
        for (let c = 0; c < audio.numberOfChannels; ++c)
          channels.push(audio.getChannelData(c).slice(from, to));
        ++reading.inFlight;
        worker.postMessage({ kind: 'samples', channels, share: from / audio.length }, channels.map((c) => c.buffer));
      }
      worker.postMessage({ kind: 'finish' });
    })();
  }, 'Reading');
  return null;
}

async function readRecording(file) {
  if (!file)
    return;
  if (reading.listen) {
    report(`'${file.name}' is not read while the page listens: press Stop listening first.`, true);
    return;
  }
  // A reading still going is given up for the recording chosen now.
  beginReading(file.name || 'recording');
  const worker = {};
  reading.current = worker;
  const refuse = (why) => report(`tpdecode: cannot read '${reading.name}' as audio: ${why}`, true);
  try {
    if (isTapeImage(await fileBytes(file, 0, TapeSignature.length))) {
      offerPlaying(file);
      return;
    }
    const wave = await waveLayout(file);
    if (wave && wave.error) {
      refuse(wave.error);
      return;
    }
    if (wave) {
      await runReading((worker) => worker.postMessage({ kind: 'wave', name: reading.name, file, wave }), 'Reading');
      return;
    }
    const flac = flacLength(await fileBytes(file, 0, 64));
    if (flac && flac.frames >= BrowserDecodeFrames) {
      refuse(`it lasts ${formatHours(flac.frames / flac.rate)}, ${flac.frames} frames at ${flac.rate} Hz, and ${decodeLimitText()}`);
      return;
    }
    const rate = flac && flac.rate >= LowestRecordingRate && flac.rate <= HighestRecordingRate ? flac.rate : DefaultDecodeRate;
    const failed = await decodeWhole(file, rate);
    if (failed) {
      refuse(failed);
      $('reading').textContent = '';
    }
  } finally {
    if (reading.current === worker)
      readingDone();
  }
}

// Copies the line-in's first channel in blocks and posts them to the page;
// asked to flush, it posts what it holds and says how much it took in all.
const CaptureProcessor = `
registerProcessor('tpwell-capture', class extends AudioWorkletProcessor {
  constructor() {
    super();
    this.block = new Float32Array(${LiveFrames});
    this.filled = 0;
    this.frames = 0;
    this.port.onmessage = () => {
      if (this.filled > 0)
        this.port.postMessage(this.block.slice(0, this.filled));
      this.filled = 0;
      this.port.postMessage({ flushed: this.frames });
    };
  }
  process(inputs) {
    const samples = inputs[0] && inputs[0][0];
    if (samples) {
      this.frames += samples.length;
      for (let i = 0; i < samples.length; ++i) {
        this.block[this.filled++] = samples[i];
        if (this.filled === this.block.length) {
          this.port.postMessage(this.block);
          this.block = new Float32Array(${LiveFrames});
          this.filled = 0;
        }
      }
    }
    return true;
  }
});`;

async function listen() {
  if (reading.listen || reading.worker)
    return;
  beginReading('line-in');
  reading.current = null;
  let stream = null;
  let context = null;
  try {
    // The machine's signal as it is: no cleaning meant for speech.
    stream = await navigator.mediaDevices.getUserMedia({
      audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false, channelCount: 1 },
    });
    context = new AudioContext();
    // A data URL: a page opened from disk has no origin that a blob URL could share.
    await context.audioWorklet.addModule(`data:text/javascript,${encodeURIComponent(CaptureProcessor)}`);
    const node = new AudioWorkletNode(context, 'tpwell-capture', { numberOfOutputs: 1 });
    const worker = await startWorker((message) => {
      if (message.kind === 'progress')
        showReading('Listening', message);
      else if (message.kind === 'done') {
        document.body.dataset.decodedSeconds = message.seconds;
        finishReading(message, 'the line-in');
      } else if (message.kind === 'failed')
        report(`Cannot listen to the line-in: ${message.why}`, true);
    });
    worker.postMessage({ kind: 'start', name: reading.name, rate: context.sampleRate, channels: 1, live: true });
    startScope(context.sampleRate);
    const live = { context, stream, node, worker, flushed: null };
    node.port.onmessage = (event) => {
      if (event.data.flushed !== undefined) {
        reading.captured = event.data.flushed;
        live.flushed();
        return;
      }
      const samples = event.data;
      scopeBlock(samples);
      worker.postMessage({ kind: 'samples', channels: [samples], share: 0 }, [samples.buffer]);
    };
    // The node must reach the output to be run; it writes only silence there.
    context.createMediaStreamSource(stream).connect(node);
    node.connect(context.destination);
    await context.resume();
    reading.listen = live;
    stream = null;
    context = null;
    $('reading').textContent = 'Listening: searching.';
  } catch (error) {
    const why = error && error.name === 'NotAllowedError' ? 'the page may not use it' : (error && error.message) || String(error);
    report(`Cannot listen to the line-in: ${why}`, true);
    endWorker();
  } finally {
    if (stream)
      stream.getTracks().forEach((track) => track.stop());
    if (context)
      context.close();
    setReadingControls();
  }
}

// Stopping finishes what was heard: the capture's last part block, then the
// decoder, as tpdecode finishes a recording at its end. The controls are
// free at once; a reading begun meanwhile gives up this one.
async function stopListening() {
  const live = reading.listen;
  if (!live)
    return;
  reading.listen = null;
  reading.worker = null;
  reading.finishing = live.worker;
  setReadingControls();
  // A context that no longer runs, as when the device went away, has nothing more to give.
  if (live.context.state === 'running') {
    await new Promise((resolve) => {
      live.flushed = resolve;
      live.node.port.postMessage('flush');
    });
  }
  live.node.port.onmessage = null;
  live.node.disconnect();
  live.stream.getTracks().forEach((track) => track.stop());
  live.context.close();
  showLevel(null);
  document.body.dataset.capturedSeconds = reading.captured / live.context.sampleRate;
  if (reading.finishing === live.worker) {
    live.worker.postMessage({ kind: 'finish' });
    await live.worker.done;
  }
  if (reading.finishing === live.worker) {
    reading.finishing = null;
    reading.kept = live.worker;
  } else {
    live.worker.terminate();
  }
}

// A tape image chosen as a recording is said to be one, with a button to play it.
function offerPlaying(file) {
  report(`'${file.name}' is a tape image, not a recording.`, true);
  $('play-offer-text').textContent = `'${file.name}' is a tape image: it can be played into the machine under "Play a tape into the machine".`;
  $('play-offer').hidden = false;
  reading.offered = file;
}

// The offers and the errors of an earlier choice go as the next one is made.
function clearOffers() {
  $('play-offer').hidden = true;
  reading.offered = null;
}
