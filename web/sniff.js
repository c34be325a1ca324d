// SPDX-License-Identifier: MIT
// What a file is, from its first bytes: a tape image by its signature, a WAV
// the page reads itself in blocks, or a FLAC whose length its header gives.
'use strict';

const TapeSignature = 'LVOV/2.0/';
// A WAV's chunks are walked by reading their headers one by one.
const ChunkHeaderBytes = 8;
const RiffHeaderBytes = 12;
const WaveFormatPcm = 1;
const WaveFormatFloat = 3;
const WaveFormatExtensible = 0xfffe;
// tpdecode's own bounds.
const LowestRecordingRate = 4000;
const HighestRecordingRate = 1000000;
// Chromium's decodeAudioData, measured: 268435412 frames of a channel decode,
// 268435456 fail, whatever the rate, the format or the channels.
const BrowserDecodeFrames = 2 ** 28;

async function fileBytes(file, from, to) {
  return new Uint8Array(await file.slice(from, to).arrayBuffer());
}

function ascii(bytes, from, length) {
  return String.fromCharCode(...bytes.subarray(from, from + length));
}

function isTapeImage(head) {
  return head.length >= TapeSignature.length && ascii(head, 0, TapeSignature.length) === TapeSignature;
}

// The layout of a WAV of PCM or float samples, {rate, channels, bits, float,
// dataStart, dataBytes}, with an error text when tpdecode would refuse it; or
// null for anything else, which the browser is left to decode.
async function waveLayout(file) {
  const head = await fileBytes(file, 0, RiffHeaderBytes);
  if (head.length < RiffHeaderBytes || ascii(head, 0, 4) !== 'RIFF' || ascii(head, 8, 4) !== 'WAVE')
    return null;
  let format = null;
  for (let at = RiffHeaderBytes; at + ChunkHeaderBytes <= file.size;) {
    const chunk = await fileBytes(file, at, at + ChunkHeaderBytes);
    const size = new DataView(chunk.buffer).getUint32(4, true);
    const tag = ascii(chunk, 0, 4);
    const body = at + ChunkHeaderBytes;
    if (tag === 'fmt ') {
      if (size < 16 || body + size > file.size)
        return null;
      const fmt = new DataView((await fileBytes(file, body, body + size)).buffer);
      let code = fmt.getUint16(0, true);
      // The extensible header names the real format in its subformat's first two bytes.
      if (code === WaveFormatExtensible && size >= 26)
        code = fmt.getUint16(24, true);
      format = { code, channels: fmt.getUint16(2, true), rate: fmt.getUint32(4, true), bits: fmt.getUint16(14, true) };
    } else if (tag === 'data') {
      if (!format)
        return null;
      const pcm = format.code === WaveFormatPcm && [8, 16, 24, 32].includes(format.bits);
      const float = format.code === WaveFormatFloat && [32, 64].includes(format.bits);
      if (!pcm && !float)
        return null;
      // A size past the end, as a recording cut short or still being written leaves it, means the rest of the file.
      const layout = { rate: format.rate, channels: format.channels, bits: format.bits, float, dataStart: body,
        dataBytes: Math.min(size, file.size - body) };
      if (format.channels < 1)
        layout.error = 'it has no channel';
      else if (format.rate < LowestRecordingRate || format.rate > HighestRecordingRate)
        layout.error = `its sample rate is not between ${LowestRecordingRate} and ${HighestRecordingRate} Hz`;
      return layout;
    }
    at = body + size + (size & 1);
  }
  return null;
}

// A FLAC's rate and length in frames from its STREAMINFO, or null.
function flacLength(head) {
  if (head.length < 26 || ascii(head, 0, 4) !== 'fLaC' || (head[4] & 0x7f) !== 0)
    return null;
  const rate = (head[18] << 12) | (head[19] << 4) | (head[20] >> 4);
  const frames = (head[21] & 0x0f) * 2 ** 32 + new DataView(head.buffer, head.byteOffset).getUint32(22);
  return { rate, frames };
}
