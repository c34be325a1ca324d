// SPDX-License-Identifier: MIT
// The reading half's picture: the timeline of the tapes and their damage, the
// signal at a span with its sound, and the live view of the line-in.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { test } from 'node:test';
import { runTool, tapeImage, withPage, workFolder } from './harness.mjs';

const tpdecodePath = process.env.TPDECODE;
const soxPath = process.env.SOX || 'sox';
const folder = mkdtempSync(join(workFolder, 'picture-'));

// tpwell's 8000 Hz recording: the body starts 91200 samples in, each byte 132 samples long.
const BodyStart = 44 + 91200;
const ByteSamples = 132;
const body = (seed) => Array.from({ length: 300 }, (_, i) => (i * seed + 11) & 0xff);
const clean = tapeImage(0xd0, 'FIRST ', body(37));
const dropped = tapeImage(0xd0, 'DROP  ', body(53));
const clicked = tapeImage(0xd3, 'CLICK ', body(71));

// The level silenced over bytes 100 to 110: a dropout on the tape.
function withDropout(wave) {
  const worn = Buffer.from(wave);
  worn.fill(128, BodyStart + ByteSamples * 100, BodyStart + ByteSamples * 110);
  return worn.subarray(44);
}

// A click in byte 200: 2 ms of crackle at full swing, as a scratch or a loose plug gives.
function withClick(wave) {
  const worn = Buffer.from(wave);
  const at = BodyStart + ByteSamples * 200 + 40;
  for (let i = 0; i < 16; ++i)
    worn[at + i] = i % 2 ? 0 : 255;
  return worn.subarray(44);
}

// The three tapes one after another, a second of silence after each, worn.
function threeTapes() {
  const waves = [clean, dropped, clicked].map((image, i) => runTool(`t${i}.lvt`, image, '0/255').wave);
  const gap = Buffer.alloc(8000, 128);
  const data = Buffer.concat([waves[0].subarray(44), gap, withDropout(waves[1]), gap, withClick(waves[2]), gap]);
  const header = Buffer.from(waves[0].subarray(0, 44));
  header.writeUInt32LE(36 + data.length, 4);
  header.writeUInt32LE(data.length, 40);
  const made = join(folder, 'side-made.wav');
  writeFileSync(made, Buffer.concat([header, data]));
  // Then worn as a deck wears it: another rate, lower level, a cassette's band.
  const path = join(folder, 'side.wav');
  const run = spawnSync(soxPath, ['-R', made, '-r', '44100', '-b', '16', path, 'gain', '-12', 'highpass', '300', 'lowpass', '3000']);
  assert.equal(run.status, 0, run.stderr.toString());
  return path;
}

function tpdecodeReport(path) {
  const run = spawnSync(tpdecodePath, ['--list', basename(path)], { cwd: dirname(path) });
  return run.stderr.toString().trimEnd().split('\n');
}

const seconds = (clock) => {
  const [minutes, rest] = clock.split(':');
  return Number(minutes) * 60 + Number(rest);
};

// Each span of tpdecode's report: tape, offsets and times.
function reportedSpans(lines) {
  const spans = [];
  for (const line of lines) {
    const tape = Number(line.match(/^tape (\d+):/)[1]);
    for (const m of line.matchAll(/offsets? (\d+)(?:-(\d+))? at (\d\d:\d\d\.\d{3})-(\d\d:\d\d\.\d{3}) \(([a-z ]+)\)/g))
      spans.push({ tape, first: Number(m[1]), last: Number(m[2] || m[1]), start: seconds(m[3]), end: seconds(m[4]), reason: m[5] });
  }
  return spans;
}

async function chooseRecording(page, path) {
  const before = await page.evaluate(() => Number(document.body.dataset.readings || 0));
  await page.getByLabel('Recording', { exact: true }).setInputFiles(path);
  await page.waitForFunction((n) => Number(document.body.dataset.readings || 0) > n, before, { timeout: 60000 });
}

async function openedSignal(page, before) {
  await page.waitForFunction((n) => Number(document.body.dataset.signals || 0) > n, before);
  return page.locator('#signal').evaluate((box) => ({ ...box.dataset, words: document.getElementById('signal-words').textContent }));
}

// A picture of the page from the top of one element to the bottom of another.
async function shot(page, from, to, name) {
  const box = (selector) => page.locator(selector).evaluate((element) => {
    const rect = element.getBoundingClientRect();
    return { x: rect.x + window.scrollX, y: rect.y + window.scrollY, width: rect.width, height: rect.height };
  });
  const top = await box(from);
  const bottom = await box(to);
  const section = await box('#read');
  const clip = { x: section.x, y: top.y - 8, width: section.width, height: bottom.y + bottom.height - top.y + 16 };
  await page.screenshot({ path: join(workFolder, name), clip, fullPage: true });
}

const path = threeTapes();
const reported = tpdecodeReport(path);

test('the timeline shows each tape with its name and each damaged span at its time', async () => {
  const spans = reportedSpans(reported);
  assert.equal(reported.length, 3, reported.join('\n'));
  assert.deepEqual(spans.map((span) => span.tape), [2, 3], `a dropout in tape 2, a click in tape 3: ${reported.join('\n')}`);
  for (const width of [390, 1280]) {
    await withPage({ viewport: { width, height: 900 } }, async (page) => {
      await chooseRecording(page, path);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.equal(overflow, 0, `${width} px: nothing sticks out sideways`);
      const drawn = await page.locator('#picture-bands').evaluate((row) => {
        const box = row.getBoundingClientRect();
        const total = Number(row.dataset.seconds);
        const at = (element) => ((element.getBoundingClientRect().left - box.left - row.clientLeft) / row.clientWidth) * total;
        const list = (selector) => [...row.querySelectorAll(selector)].map((element) => ({
          ...element.dataset, label: element.getAttribute('aria-label'), text: element.textContent, left: at(element),
          right: at(element) + (element.getBoundingClientRect().width / row.clientWidth) * total,
        }));
        return { total, perPixel: total / row.clientWidth, bands: list('.band'), marks: list('.mark') };
      });
      assert.deepEqual(drawn.bands.map((band) => band.text), ['1 "FIRST "', '2 "DROP  "', '3 "CLICK "']);
      assert.deepEqual(drawn.bands.map((band) => band.label), reported, 'each band says its report line');
      for (const [i, band] of drawn.bands.entries()) {
        const line = reported[i].match(/^tape \d+: (\S+)-(\S+) /);
        assert.ok(Math.abs(Number(band.start) - seconds(line[1])) < 0.002 && Math.abs(band.left - Number(band.start)) < 2 * drawn.perPixel,
          `${width} px: band ${i + 1} starts at ${band.start} s, drawn at ${band.left}, reported ${line[1]}`);
      }
      assert.equal(drawn.marks.length, 2);
      for (const [i, mark] of drawn.marks.entries()) {
        const span = spans[i];
        assert.equal(Number(mark.tape), span.tape);
        assert.equal(Number(mark.first), span.first);
        assert.ok(Math.abs(Number(mark.start) - span.start) < 0.001, `mark ${i} at ${mark.start}, reported ${span.start}`);
        // Drawn where its data says, whatever its least width.
        assert.ok(Math.abs(mark.left + (0.3 * 16 * drawn.perPixel) - Number(mark.start)) < 2 * drawn.perPixel,
          `${width} px: mark ${i} drawn at ${mark.left} s for ${mark.start} s`);
        assert.match(mark.label, new RegExp(`^Tape ${span.tape}: Offsets? ${span.first}`));
        assert.ok(mark.label.endsWith(`of the recording: ${span.reason}.`), mark.label);
      }
      await shot(page, '#reading', '#tapes', `web-timeline-${width}.png`);
    });
  }
});

test('a mark opens the signal at its span, named, and the second around it plays', async () => {
  const spans = reportedSpans(reported);
  for (const width of [390, 1280]) {
    await withPage({ viewport: { width, height: 900 } }, async (page) => {
      await chooseRecording(page, path);
      for (const [i, span] of spans.entries()) {
        const before = await page.evaluate(() => Number(document.body.dataset.signals || 0));
        await page.locator('#picture-bands .mark').nth(i).click();
        const shown = await openedSignal(page, before);
        assert.ok(Math.abs(Number(shown.from) - (span.start - 0.05)) < 0.002, `the view starts 50 ms before the span: ${shown.from}`);
        assert.ok(shown.lost.split(' ').includes(`${span.tape}:${span.first}-${span.last}`), `the span is named: ${shown.lost}`);
        const offsets = shown.offsets.split(' ').map(Number);
        assert.ok(offsets.includes(span.first - 1), `the byte before it is drawn: ${shown.offsets}`);
        assert.match(shown.words, new RegExp(`Tape ${span.tape}: Offsets? ${span.first}`));
        assert.match(shown.words, /usual level here is -?\d+\.\d dBFS/);
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.equal(overflow, 0, `${width} px: the view fits`);
        await shot(page, '#picture', '#signal', `web-signal-${span.reason === 'dropout' ? 'dropout' : 'click'}-${width}.png`);
      }
      await page.getByRole('button', { name: 'Play this second' }).click();
      await page.waitForFunction(() => document.body.dataset.signalSound === 'playing');
      await page.waitForFunction(() => document.body.dataset.signalSound === 'ended', null, { timeout: 10000 });
      // Any point of the timeline opens the signal there too.
      const before = await page.evaluate(() => Number(document.body.dataset.signals || 0));
      const row = await page.locator('#picture-bands').boundingBox();
      await page.locator('#picture-bands').click({ position: { x: row.width * 0.995, y: 3 } });
      const shown = await openedSignal(page, before);
      assert.equal(shown.lost, '', 'no damage at the end of the recording');
    });
  }
});

test('the keyboard and a screen reader reach every band and mark', async () => {
  await withPage({}, async (page) => {
    await chooseRecording(page, path);
    await page.getByLabel('Merge takes of the same tape').focus();
    const reached = [];
    for (let i = 0; i < 40; ++i) {
      await page.keyboard.press('Tab');
      const focused = await page.evaluate(() => {
        const element = document.activeElement;
        return { className: element.className, label: element.getAttribute('aria-label') || element.textContent, role: element.tagName };
      });
      if (reached.some((element) => element.label === focused.label))
        break;
      if (/band|mark/.test(focused.className))
        reached.push(focused);
    }
    const spans = reportedSpans(reported);
    assert.deepEqual(reached.filter((element) => /band/.test(element.className)).map((element) => element.label), reported);
    const marks = reached.filter((element) => /mark/.test(element.className));
    assert.equal(marks.length, 2);
    marks.forEach((mark, i) => assert.match(mark.label, new RegExp(`^Tape ${spans[i].tape}: Offsets? ${spans[i].first}.* of the recording: ${spans[i].reason}\\.$`)));
    // Enter on a mark opens its signal.
    await page.locator('#picture-bands .mark').first().focus();
    const before = await page.evaluate(() => Number(document.body.dataset.signals || 0));
    await page.keyboard.press('Enter');
    const shown = await openedSignal(page, before);
    assert.ok(shown.lost.includes(`${spans[0].tape}:${spans[0].first}-`));
    const tree = await page.locator('#picture').ariaSnapshot();
    for (const line of reported)
      assert.ok(tree.includes(line.slice(0, 30)), `the band is in the accessibility tree: ${line}`);
  });
});

test('while listening the live view draws the signal and the level is given in dBFS', async () => {
  const capture = join(folder, 'live.wav');
  const one = join(folder, 'live-one.wav');
  writeFileSync(one, runTool('live.lvt', clean, '0/255').wave);
  spawnSync(soxPath, ['-R', one, '-r', '44100', '-b', '16', capture, 'gain', '-6', 'pad', '0.3', '2']);
  const args = ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', `--use-file-for-fake-audio-capture=${capture}%noloop`];
  await withPage({ args }, async (page) => {
    await page.getByRole('button', { name: 'Listen', exact: true }).click();
    await page.waitForFunction(() => Number(document.body.dataset.scopeDraws || 0) > 20, null, { timeout: 30000 });
    await page.waitForFunction(() => /^-\d+\.\d dBFS/.test(document.getElementById('level-figure').textContent), null, { timeout: 30000 });
    const figure = await page.locator('#level-figure').textContent();
    const db = Number(figure.match(/^(-\d+\.\d) dBFS/)[1]);
    assert.ok(db > -12 && db < -1, `the peak of a recording 6 dB below full scale: ${figure}`);
    assert.ok(Math.abs(await page.locator('#level').evaluate((meter) => meter.value) - db) < 0.06, 'the meter shows the figure');
    assert.match(await page.locator('#level-aim').textContent(), /between -40 and -1 dBFS/);
    // The timeline grows while the tape is being read.
    await page.locator('#picture-bands .band').first().waitFor({ timeout: 30000 });
    const lit = await page.locator('#scope').evaluate((canvas) => {
      const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      let count = 0;
      for (let i = 0; i < data.length; i += 4)
        count += data[i + 1] > 200;
      return count;
    });
    assert.ok(lit > 50, `the trace is drawn: ${lit} pixels`);
    await page.locator('#level-field').screenshot({ path: join(workFolder, 'web-live.png') });
    // What is read from the line-in is the read tests' to check; here it only ends.
    await page.getByRole('button', { name: 'Stop listening' }).click();
    await page.waitForFunction(() => document.body.dataset.decodedSeconds !== undefined, null, { timeout: 60000 });
  });
});
