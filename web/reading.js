// SPDX-License-Identifier: MIT
// Reading on the page: a recording chosen, dropped or heard on the line-in
// goes to the worker, which finds its tapes (listed by tapes.js).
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
