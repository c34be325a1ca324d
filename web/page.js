// SPDX-License-Identifier: MIT
// The page around the project's own code. Playing runs tpwell's main on the
// chosen file in emscripten's memory file system and plays or saves what it
// wrote; reading feeds tpdecode's decoder the samples of a recording the
// browser decoded, or of the line-in as they come.
'use strict';

// The tool's standard output, byte by byte, exactly as a terminal receives it
// (the bytes come from a signed view of the memory).
let toolOutput = [];
Module.stdout = (byte) => { toolOutput.push(byte & 0xff); };
Module.stderr = Module.stdout;
Module.onRuntimeInitialized = () => startPage();

// A tape whose signal has stopped this long is listed while listening.
const ListenSettleSeconds = 1.2;
const WorkFolder = '/tapes';
// The tool ticks its saving line with the byte 0xFB, the check mark of the DOS code pages.
const TickByte = 0xfb;
const TickUtf8 = [...new TextEncoder().encode('\u2713')];
const WaveHeaderTag = 'data';

// Playing: the chosen image, what the tool made of it, and its sound.
const playing = {
  levels: '0/255',
  file: null,  // {name, bytes}, bytes null when the browser could not read the file
  wave: null,  // {name, bytes, samples, url}
  sections: [],  // {name, samples}
  sampleRate: 0,
  audio: null,  // {context, buffer, source, startedAt}
  frame: 0,
};

const $ = (id) => document.getElementById(id);

// What a terminal shows: the tick as a check mark, and text after a carriage
// return written over the start of its line.
function terminalText(bytes) {
  const utf8 = [];
  for (const byte of bytes) {
    if (byte === TickByte)
      utf8.push(...TickUtf8);
    else
      utf8.push(byte);
  }
  const text = new TextDecoder().decode(new Uint8Array(utf8));
  return text.split('\n').map((line) => {
    let shown = '';
    for (const part of line.split('\r'))
      shown = part + shown.slice(part.length);
    return shown;
  }).join('\n').replace(/\n+$/, '');
}

function removeIfThere(name) {
  if (FS.analyzePath(name).exists)
    FS.unlink(name);
}

// Runs `tpwell NAME LEVELS` in the work folder, as a user would in a shell.
function runTool(name, bytes, levels) {
  const waveName = ccall('PageWaveName', 'string', ['string'], [name]);
  removeIfThere(name);
  removeIfThere(waveName);
  if (bytes)
    FS.writeFile(name, bytes);
  toolOutput = [];
  // callMain leaves the arguments on the stack; they go with the run.
  const stack = stackSave();
  let status;
  try {
    status = callMain([name, levels]);
  } finally {
    stackRestore(stack);
  }
  _fflush(0);
  const result = { status, text: terminalText(toolOutput), waveName, wave: null };
  if (status === 0)
    result.wave = FS.readFile(waveName);
  removeIfThere(name);
  removeIfThere(waveName);
  return result;
}

// The samples of the data chunk, read from the RIFF file the tool wrote.
function waveSamples(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const tag = (at) => String.fromCharCode(...bytes.subarray(at, at + 4));
  for (let at = 12; at + 8 <= bytes.length; at += 8 + view.getUint32(at + 4, true)) {
    if (tag(at) === WaveHeaderTag)
      return bytes.subarray(at + 8, at + 8 + view.getUint32(at + 4, true));
  }
  return new Uint8Array(0);
}

function sectionsFor(imageSize) {
  const sections = [];
  const count = _PageSectionCount();
  for (let i = 0; i < count; ++i)
    sections.push({ name: UTF8ToString(_PageSectionName(i)), samples: _PageSectionSamples(i, imageSize) });
  return sections;
}

function seconds(samples) {
  return samples / playing.sampleRate;
}

function formatDuration(s) {
  return s >= 1 ? `${s.toFixed(3)} s` : `${Math.round(s * 1000)} ms`;
}

function formatClock(s) {
  const whole = Math.max(0, Math.ceil(s * 10) / 10);
  const minutes = Math.floor(whole / 60);
  return `${minutes}:${(whole - minutes * 60).toFixed(1).padStart(4, '0')}`;
}

function drawTimeline() {
  const timeline = $('timeline');
  const legend = $('legend');
  timeline.querySelectorAll('span').forEach((span) => span.remove());
  legend.textContent = '';
  playing.sections.forEach((section, i) => {
    const span = document.createElement('span');
    span.className = `s${i}`;
    span.style.flexGrow = section.samples;
    span.title = `${section.name}: ${formatDuration(seconds(section.samples))}`;
    timeline.insertBefore(span, $('playhead'));
    const item = document.createElement('li');
    item.dataset.samples = section.samples;
    item.innerHTML = `<i class="s${i}"></i>`;
    item.append(`${section.name} ${formatDuration(seconds(section.samples))}`);
    legend.append(item);
  });
  const total = playing.sections.reduce((sum, s) => sum + s.samples, 0);
  const item = document.createElement('li');
  item.append(`in all ${formatDuration(seconds(total))}`);
  legend.append(item);
}

function setWave(result) {
  if (playing.wave)
    URL.revokeObjectURL(playing.wave.url);
  playing.wave = null;
  if (playing.audio)
    playing.audio.buffer = null;
  if (!result.wave)
    return;
  playing.wave = {
    name: result.waveName,
    bytes: result.wave,
    samples: waveSamples(result.wave),
    url: URL.createObjectURL(new Blob([result.wave], { type: 'audio/wav' })),
  };
}

function convert() {
  stop();
  if (!playing.file)
    return;
  const { name, bytes } = playing.file;
  const result = runTool(name, bytes, playing.levels);
  const log = $('log');
  log.textContent = result.text;
  log.classList.toggle('failed', result.status !== 0);
  setWave(result);
  $('recording').hidden = !playing.wave;
  if (playing.wave) {
    playing.sections = sectionsFor(bytes.length);
    drawTimeline();
    showPosition(0);
  }
  document.body.dataset.conversions = Number(document.body.dataset.conversions || 0) + 1;
}

// Only the bytes the tool would read are taken from the file, so a huge file
// costs nothing and converts exactly as the tool converts it.
async function chooseFile(file) {
  if (!file)
    return;
  const name = file.name && !file.name.includes('/') ? file.name : 'tape';
  let bytes = null;
  try {
    bytes = new Uint8Array(await file.slice(0, _PageImageSizeRead()).arrayBuffer());
  } catch (error) {
    bytes = null;  // the tool then reports that it cannot open the file
  }
  playing.file = { name, bytes };
  convert();
}

function sectionAt(sample) {
  let end = 0;
  for (const section of playing.sections) {
    end += section.samples;
    if (sample < end)
      return section.name;
  }
  return playing.sections.length ? playing.sections[playing.sections.length - 1].name : '';
}

function showPosition(elapsed) {
  const total = playing.wave ? playing.wave.samples.length : 0;
  const sample = Math.min(total, Math.floor(elapsed * playing.sampleRate));
  $('playhead').style.left = total ? `${(100 * sample) / total}%` : '0%';
  const sounding = playing.audio && playing.audio.source;
  $('position').textContent = sounding
    ? `Playing the ${sectionAt(sample)}, ${formatClock(seconds(total - sample))} left.`
    : `Stopped. The recording takes ${formatClock(seconds(total))}.`;
}

function followPlayhead() {
  const audio = playing.audio;
  if (!audio || !audio.source)
    return;
  showPosition(Math.max(0, audio.context.currentTime - audio.startedAt));
  playing.frame = requestAnimationFrame(followPlayhead);
}

function setPlaying(sounding) {
  $('play').disabled = sounding;
  $('stop').disabled = !sounding;
  document.body.dataset.audio = playing.audio ? playing.audio.context.state : 'none';
}

async function play() {
  if (!playing.wave)
    return;
  if (!playing.audio) {
    const context = new AudioContext();
    playing.audio = { context, buffer: null, source: null, startedAt: 0 };
    context.onstatechange = () => { document.body.dataset.audio = context.state; };
  }
  const audio = playing.audio;
  if (!audio.buffer) {
    // The buffer keeps the tool's own rate; the browser resamples it for the output.
    const samples = playing.wave.samples;
    audio.buffer = audio.context.createBuffer(1, samples.length, playing.sampleRate);
    const channel = audio.buffer.getChannelData(0);
    for (let i = 0; i < samples.length; ++i)
      channel[i] = (samples[i] - 128) / 128;
  }
  stop();
  const source = audio.context.createBufferSource();
  source.buffer = audio.buffer;
  source.connect(audio.context.destination);
  source.onended = () => {
    if (audio.source === source)
      stop();
  };
  await audio.context.resume();
  source.start();
  audio.source = source;
  audio.startedAt = audio.context.currentTime;
  setPlaying(true);
  followPlayhead();
}

function stop() {
  const audio = playing.audio;
  if (audio && audio.source) {
    const source = audio.source;
    audio.source = null;
    source.onended = null;
    source.stop();
    source.disconnect();
    cancelAnimationFrame(playing.frame);
    audio.context.suspend();
  }
  setPlaying(false);
  showPosition(0);
}

function save() {
  if (!playing.wave)
    return;
  const link = document.createElement('a');
  link.href = playing.wave.url;
  link.download = playing.wave.name;
  document.body.append(link);
  link.click();
  link.remove();
}

// Shown instead of a blank page or a console error when a handler fails.
function guarded(handler, shownIn = 'log') {
  return (...args) => {
    Promise.resolve().then(() => handler(...args)).catch((error) => {
      const shown = $(shownIn);
      shown.hidden = false;
      shown.textContent = `The page failed: ${error && error.message ? error.message : error}`;
      shown.classList.add('failed');
    });
  };
}

// Reading. The decoder keeps its state in the C++; the page only feeds it.
const reading = {
  name: '',  // the recording's name, for the tapes' file names
  busy: false,
  listen: null,  // {context, stream, node}
  shown: 0,  // tapes listed so far
  urls: [],
};
// Frames handed to the decoder at once, and how often a long file lets the page breathe.
const FeedFrames = 1 << 16;
const LiveFrames = 2048;
// decodeAudioData resamples to its context's rate: a WAV keeps its own rate
// (so the samples are the file's, as tpdecode reads them), anything else gets this.
const DefaultDecodeRate = 48000;
const LowestDecodeRate = 4000;
const HighestDecodeRate = 384000;
// decodeAudioData holds the whole file and its samples in memory.
const LargestRecording = 512 * 1024 * 1024;

function report(text, failed) {
  const shown = $('report');
  shown.hidden = !text;
  shown.textContent = text;
  shown.classList.toggle('failed', Boolean(failed));
}

function clearTapes() {
  reading.urls.forEach((url) => URL.revokeObjectURL(url));
  reading.urls = [];
  reading.shown = 0;
  $('tapes').textContent = '';
}

// The tapes the decoder has finished, each with tpdecode's report and its image.
function listTapes(again) {
  const count = _PageTapeCount();
  if (count === reading.shown && !again)
    return;
  clearTapes();
  for (let i = 0; i < count; ++i) {
    const item = document.createElement('li');
    const line = document.createElement('code');
    line.textContent = UTF8ToString(_PageTapeReport(i));
    const image = HEAPU8.slice(_PageTapeImage(i), _PageTapeImage(i) + _PageTapeImageSize(i));
    const link = document.createElement('a');
    link.className = 'download';
    link.href = URL.createObjectURL(new Blob([image], { type: 'application/octet-stream' }));
    reading.urls.push(link.href);
    link.download = ccall('PageTapeName', 'string', ['string', 'number'], [reading.name, i]);
    link.textContent = `Download tape ${i + 1}`;
    if (!_PageTapeClean(i))
      link.title = 'damaged: the bytes lost are 0x00';
    item.append(line, link);
    $('tapes').append(item);
  }
  reading.shown = count;
}

function showReading(prefix) {
  const section = UTF8ToString(_PageReadingSection());
  $('reading').textContent = `${prefix}: ${section} at ${formatClock(_PageReadingSeconds())}.`;
}

function setReadingControls() {
  const listening = Boolean(reading.listen);
  $('listen').disabled = listening || reading.busy;
  $('stop-listening').disabled = !listening;
  $('recording-file').disabled = listening || reading.busy;
  $('level-field').hidden = !listening;
}

function feed(channels, from, frames) {
  const block = _PageReadingBlock(frames) >>> 2;
  const count = channels.length;
  if (count === 1) {
    HEAPF32.set(channels[0].subarray(from, from + frames), block);
    _PageFeedReading(frames);
    return;
  }
  for (let c = 0; c < count; ++c) {
    const samples = channels[c];
    for (let i = 0; i < frames; ++i)
      HEAPF32[block + i * count + c] = samples[from + i];
  }
  _PageFeedReading(frames);
}

function finishReading(recording) {
  _PageFinishReading();
  // The channel shown may have changed at the end without a tape more.
  listTapes(true);
  const found = _PageTapeCount();
  report(found ? '' : `tpdecode: no tape found in '${recording}'`, !found);
  $('reading').textContent = found
    ? `Read ${found} tape${found === 1 ? '' : 's'} from channel ${_PageReadingChannel()}.`
    : 'No tape found.';
}

// A WAV file's own sample rate, or 0 for anything else.
function waveRate(bytes) {
  const view = new DataView(bytes);
  const tag = (at) => String.fromCharCode(...new Uint8Array(bytes, at, 4));
  if (bytes.byteLength < 12 || tag(0) !== 'RIFF' || tag(8) !== 'WAVE')
    return 0;
  for (let at = 12; at + 16 <= bytes.byteLength; at += 8 + view.getUint32(at + 4, true) + (view.getUint32(at + 4, true) & 1)) {
    if (tag(at) === 'fmt ')
      return view.getUint32(at + 12, true);
  }
  return 0;
}

// A reading starts afresh: no tapes, no report, no decoder left from the last.
function beginReading(name) {
  reading.busy = true;
  setReadingControls();
  clearTapes();
  report('');
  _PageReleaseReading();
  reading.name = name;
}

async function readRecording(file) {
  if (!file || reading.busy)
    return;
  beginReading(file.name || 'recording');
  const refuse = (why) => report(`tpdecode: cannot read '${reading.name}' as audio: ${why}`, true);
  try {
    if (file.size > LargestRecording) {
      refuse(`it is larger than the ${LargestRecording >> 20} MiB this page can hold`);
      return;
    }
    $('reading').textContent = 'Decoding the recording…';
    const bytes = await file.arrayBuffer();
    const rate = waveRate(bytes);
    let decoder;
    try {
      decoder = new OfflineAudioContext(1, 1, rate >= LowestDecodeRate && rate <= HighestDecodeRate ? rate : DefaultDecodeRate);
    } catch (error) {
      decoder = new OfflineAudioContext(1, 1, DefaultDecodeRate);  // a rate this browser does not take
    }
    let audio;
    try {
      audio = await decoder.decodeAudioData(bytes);
    } catch (error) {
      refuse('the browser cannot decode it');
      $('reading').textContent = '';
      return;
    }
    if (!_PageStartReading(audio.sampleRate, audio.numberOfChannels)) {
      refuse('not enough memory');
      return;
    }
    const channels = [];
    for (let c = 0; c < audio.numberOfChannels; ++c)
      channels.push(audio.getChannelData(c));
    for (let from = 0; from < audio.length; from += FeedFrames) {
      feed(channels, from, Math.min(FeedFrames, audio.length - from));
      listTapes();
      showReading(`Reading ${Math.floor((100 * from) / audio.length)} %`);
      await new Promise((resolve) => setTimeout(resolve));
    }
    finishReading(reading.name);
  } finally {
    reading.busy = false;
    setReadingControls();
    document.body.dataset.readings = Number(document.body.dataset.readings || 0) + 1;
  }
}

// Copies the line-in's first channel in blocks and posts them to the page.
const CaptureProcessor = `
registerProcessor('tpwell-capture', class extends AudioWorkletProcessor {
  constructor() { super(); this.block = new Float32Array(${LiveFrames}); this.filled = 0; }
  process(inputs) {
    const samples = inputs[0] && inputs[0][0];
    if (samples) {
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
  if (reading.listen || reading.busy)
    return;
  beginReading('line-in');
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
    if (!_PageStartReading(context.sampleRate, 1))
      throw new Error('not enough memory');
    // Each tape is listed once its end is known, as tpdecode --listen lists it.
    _PageSettleTapesWithin(ListenSettleSeconds);
    node.port.onmessage = (event) => {
      if (!reading.listen)
        return;
      const samples = event.data;
      let peak = 0;
      for (const sample of samples)
        peak = Math.max(peak, Math.abs(sample));
      $('level').value = Math.min(1, peak);
      feed([samples], 0, samples.length);
      listTapes();
      showReading('Listening');
    };
    // The node must reach the output to be run; it writes only silence there.
    context.createMediaStreamSource(stream).connect(node);
    node.connect(context.destination);
    await context.resume();
    reading.listen = { context, stream, node };
    stream = null;
    context = null;
    $('reading').textContent = 'Listening: searching.';
  } catch (error) {
    const why = error && error.name === 'NotAllowedError' ? 'the page may not use it' : (error && error.message) || String(error);
    report(`Cannot listen to the line-in: ${why}`, true);
  } finally {
    if (stream)
      stream.getTracks().forEach((track) => track.stop());
    if (context)
      context.close();
    reading.busy = false;
    setReadingControls();
  }
}

function stopListening() {
  const live = reading.listen;
  if (!live)
    return;
  reading.listen = null;
  live.node.port.onmessage = null;
  live.node.disconnect();
  live.stream.getTracks().forEach((track) => track.stop());
  live.context.close();
  $('level').value = 0;
  finishReading('the line-in');
  setReadingControls();
}

function startPage() {
  playing.sampleRate = _PageSampleRate();
  FS.mkdir(WorkFolder);
  FS.chdir(WorkFolder);
  $('log').textContent = 'Choose a tape image.';
  $('image').addEventListener('change', guarded(() => chooseFile($('image').files[0])));
  document.querySelectorAll('input[name=levels]').forEach((radio) => {
    radio.addEventListener('change', guarded(() => {
      playing.levels = radio.value;
      convert();
    }));
  });
  $('play').addEventListener('click', guarded(play));
  $('stop').addEventListener('click', guarded(stop));
  $('save').addEventListener('click', guarded(save));
  document.addEventListener('dragover', (event) => {
    event.preventDefault();
    document.body.classList.add('dragging');
  });
  document.addEventListener('dragleave', () => document.body.classList.remove('dragging'));
  const droppedImage = guarded(chooseFile);
  const droppedRecording = guarded(readRecording, 'report');
  document.addEventListener('drop', (event) => {
    // Without this the browser would open the file in place of the page.
    event.preventDefault();
    document.body.classList.remove('dragging');
    // A file dropped on the reading half is a recording; anywhere else, a tape image.
    const onReading = event.target instanceof Node && $('read').contains(event.target);
    (onReading ? droppedRecording : droppedImage)(event.dataTransfer.files[0]);
  });
  $('recording-file').addEventListener('change', guarded(() => readRecording($('recording-file').files[0]), 'report'));
  $('listen').addEventListener('click', guarded(listen, 'report'));
  $('stop-listening').addEventListener('click', guarded(stopListening, 'report'));
  playing.levels = document.querySelector('input[name=levels]:checked').value;
  document.body.dataset.ready = 'yes';
}
