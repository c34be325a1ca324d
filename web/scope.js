// SPDX-License-Identifier: MIT
// While listening: the input's peak in dBFS against the zone to aim for, as
// tpdecode's status line gives it, and the last few milliseconds of the
// signal as an oscilloscope shows them, so that a clean square wave, a
// clipped one or noise is seen before the tape's pilot ends.
'use strict';

// tpdecode's own figures: the meter spans 60 dB; a peak above -1 dBFS may be
// clipped already, below -40 dBFS the line-in's noise begins to matter.
const MeterFloorDb = -60;
const ClippingDb = -1;
const QuietDb = -40;
const LevelSeconds = 0.2;
const ScopeSeconds = 0.008;
const ScopeHeight = 64;

const scope = { kept: new Float32Array(0), rate: 0, peak: 0, clipped: 0, frames: 0, frame: 0 };

function startScope(rate) {
  scope.kept = new Float32Array(0);
  scope.rate = rate;
  scope.peak = 0;
  scope.clipped = 0;
  scope.frames = 0;
  showLevel(null);
}

// The figure and the meter: the peak over the last fifth of a second.
function showLevel(db) {
  const meter = $('level');
  meter.value = db === null ? MeterFloorDb : Math.max(MeterFloorDb, db);
  let words = db === null ? '' : db > -100 ? `${db.toFixed(1)} dBFS` : '-inf dBFS';
  if (db !== null && scope.clipped > ClippingDb)
    words += ', clipping';
  else if (db !== null && db < QuietDb)
    words += ', too quiet';
  $('level-figure').textContent = words;
}

// A block of the line-in's first channel, as it arrives.
function scopeBlock(samples) {
  // The swing about the block's middle: a level held flat, as a device may
  // give after the signal, shows as none.
  let sum = 0;
  for (const sample of samples)
    sum += sample;
  const mean = samples.length ? sum / samples.length : 0;
  for (const sample of samples) {
    scope.peak = Math.max(scope.peak, Math.abs(sample - mean));
    scope.clipped = Math.max(scope.clipped, Math.abs(sample) > 0 ? 20 * Math.log10(Math.abs(sample)) : -Infinity);
  }
  scope.frames += samples.length;
  if (scope.frames >= LevelSeconds * scope.rate) {
    showLevel(scope.peak > 0 ? 20 * Math.log10(scope.peak) : -Infinity);
    scope.peak = 0;
    scope.clipped = -Infinity;
    scope.frames = 0;
  }
  // Twice what is shown is kept, so that the trace can start where the signal rises.
  const keep = Math.ceil(2 * ScopeSeconds * scope.rate);
  const joined = new Float32Array(Math.min(keep, scope.kept.length + samples.length));
  const fromOld = joined.length - Math.min(samples.length, joined.length);
  joined.set(scope.kept.subarray(scope.kept.length - fromOld), 0);
  joined.set(samples.subarray(samples.length - (joined.length - fromOld)), fromOld);
  scope.kept = joined;
  if (!scope.frame)
    scope.frame = requestAnimationFrame(drawScope);
}

function drawScope() {
  scope.frame = 0;
  const canvas = $('scope');
  const width = canvas.clientWidth || 160;
  const ratio = window.devicePixelRatio || 1;
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(ScopeHeight * ratio);
  const g = canvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.fillStyle = '#10201a';
  g.fillRect(0, 0, width, ScopeHeight);
  g.strokeStyle = '#2e4a3e';
  g.beginPath();
  g.moveTo(0, ScopeHeight / 2);
  g.lineTo(width, ScopeHeight / 2);
  g.stroke();
  const shown = Math.floor(ScopeSeconds * scope.rate);
  const samples = scope.kept;
  if (samples.length < shown)
    return;
  // Started at the first rise through the middle, as a triggered scope starts.
  let start = samples.length - shown;
  for (let i = 1; i <= samples.length - shown; ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      start = i;
      break;
    }
  }
  // Scaled to what is shown: the shape matters here, the level has its figure.
  let most = 1e-3;
  for (let i = 0; i < shown; ++i)
    most = Math.max(most, Math.abs(samples[start + i]));
  g.strokeStyle = '#7cf0a8';
  g.lineWidth = 1.5;
  g.beginPath();
  for (let i = 0; i < shown; ++i) {
    const x = (i / (shown - 1)) * width;
    const y = ScopeHeight / 2 - (samples[start + i] / most) * (ScopeHeight / 2 - 3);
    if (i === 0)
      g.moveTo(x, y);
    else
      g.lineTo(x, y);
  }
  g.stroke();
  document.body.dataset.scopeDraws = Number(document.body.dataset.scopeDraws || 0) + 1;
}
