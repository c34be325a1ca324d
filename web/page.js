// SPDX-License-Identifier: MIT
// The page around the project's own code. Playing runs tpwell's main on the
// chosen file in emscripten's memory file system and plays or saves what it
// wrote; reading (reading.js) hands recordings to a worker (worker.js) that
// runs tpdecode's decoder. The same script starts the page and the worker.
'use strict';

// The tool's standard output, byte by byte, exactly as a terminal receives it
// (the bytes come from a signed view of the memory).
let toolOutput = [];
Module.stdout = (byte) => { toolOutput.push(byte & 0xff); };
Module.stderr = Module.stdout;
Module.onRuntimeInitialized = () => (InWorker ? serveAsWorker() : startPage());

const WorkFolder = '/tapes';
// The tool ticks its saving line with the byte 0xFB, the check mark of the DOS code pages.
const TickByte = 0xfb;
const TickUtf8 = [...new TextEncoder().encode('\u2713')];
const WaveHeaderTag = 'data';
const InvertedLevels = '255/0';
// What the fold of tpwell's output says before the tool has run.
const LogTitle = "tpwell's output";
const UnrunLog = 'tpwell has not run yet.';

// Playing: the chosen image, what the tool made of it, and its sound.
const playing = {
  levels: '0/255',
  file: null,  // {name, bytes}, bytes null when the browser could not read the file
  wave: null,  // {name, bytes, samples, url}
  sections: [],  // {name, samples}
  sampleRate: 0,
  audio: null,  // {context, buffer, source, startedAt}
  frame: 0,
  offered: null,  // a recording chosen as the tape image, offered for reading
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
    // A figure and its unit never part at the end of a line.
    const figure = document.createElement('span');
    figure.className = 'figure';
    figure.textContent = formatDuration(seconds(section.samples));
    item.append(`${section.name} `, figure);
    legend.append(item);
  });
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
    // The name says which levels the file has, so the two never pass for each other.
    name: playing.levels === InvertedLevels ? result.waveName.replace(/(\.wav)?$/, '-inverted.wav') : result.waveName,
    bytes: result.wave,
    samples: waveSamples(result.wave),
    url: URL.createObjectURL(new Blob([result.wave], { type: 'audio/wav' })),
  };
}

// tpwell's output folds away under its last line, so that Play stays in sight.
function showLog(text, failed) {
  $('log').textContent = text;
  $('log').classList.toggle('failed', failed);
  $('log-summary').textContent = text.split('\n').pop();
  $('log-summary').classList.toggle('failed', failed);
}

function playHint(text) {
  $('play-hint').textContent = text;
  $('play-hint').hidden = !text;
}

function convert() {
  stop();
  if (!playing.file)
    return;
  const { name, bytes } = playing.file;
  const result = runTool(name, bytes, playing.levels);
  showLog(result.text, result.status !== 0);
  setWave(result);
  $('recording').hidden = !playing.wave;
  if (playing.wave) {
    playing.sections = sectionsFor(bytes.length);
    drawTimeline();
    showPosition(0);
  }
  setPlaying(false);
  playHint(playing.wave ? '' : 'tpwell could not make a recording of this file: its message is below.');
  document.body.dataset.conversions = Number(document.body.dataset.conversions || 0) + 1;
}

// A recording chosen as the tape image is said to be one, with a button to read it.
function offerReading(file) {
  stop();
  playing.file = null;
  setWave({});
  $('recording').hidden = true;
  setPlaying(false);
  showLog(`'${file.name}' is a recording, not a tape image.`, true);
  playHint('Choose a tape image (an LVOV v2.0 file, as .lvt) to play it.');
  $('offer-text').textContent = `'${file.name}' is a recording: it can be read back into a tape image under "Read a tape back".`;
  $('offer').hidden = false;
  playing.offered = file;
  document.body.dataset.conversions = Number(document.body.dataset.conversions || 0) + 1;
}

// Only the bytes the tool would read are taken from the file, so a huge file
// costs nothing and converts exactly as the tool converts it.
async function chooseFile(file) {
  if (!file)
    return;
  clearDropError();
  $('offer').hidden = true;
  playing.offered = null;
  if (reading.offered)
    clearOffers();
  const name = file.name && !file.name.includes('/') ? file.name : 'tape';
  let bytes = null;
  try {
    bytes = new Uint8Array(await file.slice(0, _PageImageSizeRead()).arrayBuffer());
  } catch (error) {
    bytes = null;  // the tool then reports that it cannot open the file
  }
  if (bytes && !isTapeImage(bytes) && await whatFileIs(file) === 'recording') {
    offerReading(file);
    return;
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

// Focus goes to the control that now makes sense before the one it was on is disabled.
function setPlaying(sounding) {
  const playable = Boolean(playing.wave) && !sounding;
  if (playable)
    $('play').disabled = false;
  if (sounding)
    $('stop').disabled = false;
  if (sounding && document.activeElement === $('play'))
    $('stop').focus();
  if (playable && document.activeElement === $('stop'))
    $('play').focus();
  $('play').disabled = !playable;
  $('stop').disabled = !sounding;
  $('save').disabled = !playing.wave;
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
      if (shownIn === 'log') {
        showLog(`The page failed: ${error && error.message ? error.message : error}`, true);
        return;
      }
      const shown = $(shownIn);
      shown.hidden = false;
      shown.textContent = `The page failed: ${error && error.message ? error.message : error}`;
      shown.classList.add('failed');
    });
  };
}

function startPage() {
  playing.sampleRate = _PageSampleRate();
  FS.mkdir(WorkFolder);
  FS.chdir(WorkFolder);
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
  $('read-instead').addEventListener('click', guarded(() => {
    const file = playing.offered;
    $('offer').hidden = true;
    playing.offered = null;
    // The play half's message was about this file, which now goes to be read.
    showLog(UnrunLog, false);
    $('log-summary').textContent = LogTitle;
    showInControl($('recording-file'), file);
    $('recording-file').focus();
    return readRecording(file);
  }, 'report'));
  startDrops();
  $('play-instead').addEventListener('click', guarded(() => {
    const file = reading.offered;
    clearOffers();
    report('');
    showInControl($('image'), file);
    $('image').focus();
    return chooseFile(file);
  }));
  startPicture();
  $('recording-file').addEventListener('change', guarded(() => readRecording($('recording-file').files[0]), 'report'));
  $('listen').addEventListener('click', guarded(listen, 'report'));
  $('stop-listening').addEventListener('click', guarded(stopListening, 'report'));
  $('merge').addEventListener('change', showTapes);
  playing.levels = document.querySelector('input[name=levels]:checked').value;
  document.body.dataset.ready = 'yes';
}
