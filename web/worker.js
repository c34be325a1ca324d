// SPDX-License-Identifier: MIT
// The page's worker: tpdecode's decoder, fed a WAV read in blocks straight
// from its file, or the samples the page posts, so that a recording of any
// length is read without holding it and the page never waits on the decoder.
'use strict';

const InWorker = typeof document === 'undefined';
// Frames read from a WAV at a time.
const WaveBlockFrames = 1 << 16;

const work = { name: '', found: -1 };

// A tape whose signal has stopped this long is listed while listening.
const ListenSettleSeconds = 1.2;

function postListing(kind) {
  const listed = (merge) => {
    const tapes = [];
    const count = ccall('PageListTapes', 'number', ['boolean', 'string'], [merge, work.name]);
    for (let i = 0; i < count; ++i) {
      const damage = [];
      for (let s = 0; s < _PageListedDamageCount(i); ++s) {
        damage.push({ first: _PageDamageFirst(i, s), last: _PageDamageLast(i, s), start: _PageDamageStart(i, s),
          end: _PageDamageEnd(i, s), reason: UTF8ToString(_PageDamageReason(i, s)) });
      }
      const takes = [];
      for (let take = 0; _PageListedTake(i, take) !== 0; ++take)
        takes.push(_PageListedTake(i, take));
      tapes.push({
        number: _PageListedNumber(i),
        start: _PageListedStart(i),
        end: _PageListedEnd(i),
        numbers: takes,
        report: UTF8ToString(_PageListedReport(i)),
        takes: UTF8ToString(_PageListedTakes(i)),
        name: UTF8ToString(_PageListedName(i)),
        image: HEAPU8.slice(_PageListedImage(i), _PageListedImage(i) + _PageListedImageSize(i)),
        damage,
      });
    }
    return tapes;
  };
  work.found = _PageTapeCount();
  self.postMessage({ kind, alone: listed(false), merged: listed(true), channel: _PageReadingChannel(),
    seconds: _PageReadingSeconds(), segments: segments() });
}

// The tapes' sections as the decoder read them, for the timeline.
function segments() {
  const count = _PageSegments();
  const numbers = new Float64Array(HEAPF64.buffer, _PageTraceNumbers(), 4 * count);
  const list = [];
  for (let i = 0; i < count; ++i)
    list.push({ tape: numbers[4 * i], part: numbers[4 * i + 1], start: numbers[4 * i + 2], end: numbers[4 * i + 3] });
  return list;
}

// The signal from `from` to `to` seconds: the working samples and the
// half-cycles measured in them, as the decoder has them.
function postSignal(message) {
  const count = _PageSignalSamples(message.from, message.to);
  const samples = new Float32Array(HEAPF32.buffer, _PageTraceFloats(), count).slice();
  const halves = _PageSignalHalves(message.from, message.to);
  const numbers = new Float64Array(HEAPF64.buffer, _PageTraceNumbers(), 8 * halves).slice();
  const rate = _PageTraceRate();
  self.postMessage({ kind: 'signal', id: message.id, rate, first: Math.max(0, Math.floor(message.from * rate)),
    samples, halves: numbers, kept: _PageTraceKeptSeconds() }, [samples.buffer, numbers.buffer]);
}

// Where the decoder is, after each block; the tapes too when there are more.
function postProgress(share) {
  if (_PageTapeCount() !== work.found)
    postListing('tapes');
  self.postMessage({ kind: 'progress', share, section: UTF8ToString(_PageReadingSection()),
    seconds: _PageReadingSeconds(), segments: segments() });
}

// What was read stays in the worker for the page's view of the signal, until
// the worker is ended with the next reading.
function finishWork() {
  _PageFinishReading();
  postListing('done');
}

// Hands frames of a WAV's data to the decoders: eight and sixteen bits as
// sixteen-bit samples, the way tpdecode reads them, anything wider as floats.
function feedWave(wave, bytes, frames) {
  const count = frames * wave.channels;
  if (!wave.float && wave.bits <= 16) {
    const at = _PageReadingShorts(frames) >>> 1;
    if (wave.bits === 16) {
      HEAP16.set(new Int16Array(bytes, 0, count), at);
    } else {
      const octets = new Uint8Array(bytes, 0, count);
      for (let i = 0; i < count; ++i)
        HEAP16[at + i] = (octets[i] - 128) << 8;
    }
    _PageFeedShorts(frames);
    return;
  }
  const at = _PageReadingFloats(frames) >>> 2;
  if (wave.float && wave.bits === 32) {
    HEAPF32.set(new Float32Array(bytes, 0, count), at);
  } else if (wave.float) {
    HEAPF32.set(new Float64Array(bytes, 0, count), at);
  } else if (wave.bits === 32) {
    const ints = new Int32Array(bytes, 0, count);
    for (let i = 0; i < count; ++i)
      HEAPF32[at + i] = ints[i] / 2 ** 31;
  } else {
    const octets = new Uint8Array(bytes, 0, count * 3);
    for (let i = 0; i < count; ++i) {
      const value = (octets[3 * i] | (octets[3 * i + 1] << 8) | (octets[3 * i + 2] << 16)) << 8 >> 8;
      HEAPF32[at + i] = value / 2 ** 23;
    }
  }
  _PageFeedFloats(frames);
}

async function readWave(file, wave) {
  const frameBytes = (wave.channels * wave.bits) / 8;
  const end = wave.dataStart + wave.dataBytes;
  for (let at = wave.dataStart; at + frameBytes <= end; at += WaveBlockFrames * frameBytes) {
    let bytes;
    try {
      bytes = await file.slice(at, Math.min(end, at + WaveBlockFrames * frameBytes)).arrayBuffer();
    } catch (error) {
      self.postMessage({ kind: 'failed', why: 'the file could not be read to its end' });
      return;
    }
    const frames = Math.floor(bytes.byteLength / frameBytes);
    if (frames === 0)
      break;
    feedWave(wave, bytes, frames);
    postProgress((at - wave.dataStart) / wave.dataBytes);
  }
  finishWork();
}

// Blocks posted by the page, one array of samples per channel.
function feedChannels(channels) {
  const frames = channels[0].length;
  const count = channels.length;
  const at = _PageReadingFloats(frames) >>> 2;
  if (count === 1) {
    HEAPF32.set(channels[0], at);
  } else {
    for (let c = 0; c < count; ++c) {
      const samples = channels[c];
      for (let i = 0; i < frames; ++i)
        HEAPF32[at + i * count + c] = samples[i];
    }
  }
  _PageFeedFloats(frames);
}

function startReading(message) {
  work.name = message.name;
  work.found = -1;
  if (!_PageStartReading(message.rate, message.channels)) {
    self.postMessage({ kind: 'failed', why: 'not enough memory' });
    return false;
  }
  // Listening lists each tape once its end is known, as tpdecode --listen
  // does; a recording read whole lists a tape when the next begins or it ends.
  if (message.live)
    _PageSettleTapesWithin(ListenSettleSeconds);
  return true;
}

function serveAsWorker() {
  self.onmessage = (event) => {
    const message = event.data;
    if (message.kind === 'wave') {
      if (startReading({ name: message.name, rate: message.wave.rate, channels: message.wave.channels }))
        readWave(message.file, message.wave);
    } else if (message.kind === 'start') {
      startReading(message);
    } else if (message.kind === 'samples') {
      feedChannels(message.channels);
      postProgress(message.share);
    } else if (message.kind === 'finish') {
      finishWork();
    } else if (message.kind === 'signal') {
      postSignal(message);
    }
  };
  self.postMessage({ kind: 'ready' });
}
