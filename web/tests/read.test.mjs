// SPDX-License-Identifier: MIT
// The reading half of tpwell.html: recordings chosen as files and the line-in
// give back the exact images, with tpdecode's own report.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, truncateSync, writeFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { test } from 'node:test';
import { download, runTool, tapeImage, withPage, workFolder } from './harness.mjs';

const soxPath = process.env.SOX || 'sox';
const tpdecodePath = process.env.TPDECODE;
const folder = mkdtempSync(join(workFolder, 'recordings-'));

const hello = readFileSync(new URL('../../examples/hello.lvt', import.meta.url));
const everyByte = tapeImage(0xd3, 'BYTES ', Array.from({ length: 256 }, (_, i) => i));

function sox(...args) {
  const run = spawnSync(soxPath, ['-R', ...args]);
  assert.equal(run.status, 0, `sox ${args.join(' ')}: ${run.stderr}`);
}

function file(name, bytes) {
  const path = join(folder, name);
  writeFileSync(path, bytes);
  return path;
}

// A deck's wear on tpwell's WAV: another rate and depth, lower level, the band of
// a cassette, 3 % slow, a little silence around, and hiss mixed in.
function worn(name, wave, { stereo = false } = {}) {
  const clean = file(`${name}.clean.wav`, wave);
  const slowed = join(folder, `${name}.slowed.wav`);
  sox(clean, '-r', '44100', '-b', '16', slowed, 'gain', '-12', 'highpass', '300', 'lowpass', '3000', 'speed', '0.97',
      'pad', '0.3', '0.5');
  const seconds = spawnSync(soxPath, ['--i', '-D', slowed]).stdout.toString().trim();
  const hiss = join(folder, `${name}.hiss.wav`);
  sox('-n', '-r', '44100', '-b', '16', hiss, 'synth', seconds, 'whitenoise', 'vol', '0.03');
  const noisy = join(folder, `${name}.noisy.wav`);
  sox('-m', slowed, hiss, noisy);
  const path = join(folder, name);
  // A stereo copy carries the tape on the right channel only, hiss on the left.
  if (stereo)
    sox('-M', hiss, noisy, path);
  else
    sox(noisy, path);
  return path;
}

// What tpdecode itself reports for the recording: its lines on standard error.
function tpdecodeReport(path) {
  const run = spawnSync(tpdecodePath, ['--list', basename(path)], { cwd: dirname(path) });
  return run.stderr.toString().trimEnd().split('\n');
}

async function chooseRecording(page, path) {
  const before = await page.evaluate(() => Number(document.body.dataset.readings || 0));
  await page.getByLabel('Recording', { exact: true }).setInputFiles(path);
  await page.waitForFunction((n) => Number(document.body.dataset.readings || 0) > n, before, { timeout: 60000 });
}

const recordings = [
  { name: 'hello.wav', image: hello, path: () => file('hello.wav', runTool('hello.lvt', hello, '0/255').wave) },
  { name: 'bytes.wav', image: everyByte, path: () => file('bytes.wav', runTool('bytes.lvt', everyByte, '255/0').wave) },
  { name: 'hello-worn.wav', image: hello, path: () => worn('hello-worn.wav', runTool('hello.lvt', hello, '0/255').wave) },
  { name: 'bytes-worn.wav', image: everyByte, path: () => worn('bytes-worn.wav', runTool('bytes.lvt', everyByte, '255/0').wave) },
  {
    name: 'hello-stereo.wav',
    image: hello,
    path: () => worn('hello-stereo.wav', runTool('hello.lvt', hello, '0/255').wave, { stereo: true }),
  },
];

test('a recording gives back the exact image, with tpdecode\'s report and name', async () => {
  await withPage({}, async (page) => {
    for (const recording of recordings) {
      const path = recording.path();
      await chooseRecording(page, path);
      const reports = await page.locator('#tapes code').allTextContents();
      assert.deepEqual(reports, tpdecodeReport(path), recording.name);
      const link = page.getByRole('link', { name: 'Download tape 1' });
      assert.equal(await link.getAttribute('download'), recording.name.replace(/\.wav$/, '.lvt'));
      const image = await download(page, { role: 'link', text: 'Download tape 1' });
      assert.ok(image.equals(recording.image), `${recording.name}: the image differs`);
    }
  });
});

test('a recording of two tapes lists both, numbered as tpdecode numbers them', async () => {
  const first = file('two-a.wav', runTool('hello.lvt', hello, '0/255').wave);
  const second = file('two-b.wav', runTool('bytes.lvt', everyByte, '0/255').wave);
  const gap = join(folder, 'two-gap.wav');
  sox('-n', '-r', '8000', '-b', '8', '-c', '1', gap, 'trim', '0', '1');
  const path = join(folder, 'two.wav');
  sox(first, gap, second, path);
  await withPage({}, async (page) => {
    await chooseRecording(page, path);
    assert.deepEqual(await page.locator('#tapes code').allTextContents(), tpdecodeReport(path));
    for (const [number, image] of [[1, hello], [2, everyByte]]) {
      const link = page.getByRole('link', { name: `Download tape ${number}`, exact: true });
      assert.equal(await link.getAttribute('download'), `two-${number}.lvt`);
      assert.ok((await download(page, { role: 'link', text: `Download tape ${number}` })).equals(image), `tape ${number}`);
    }
  });
});

test('a foreign file or a silent recording is refused in tpdecode\'s words', async () => {
  const silent = join(folder, 'silence.wav');
  sox('-n', '-r', '8000', '-b', '8', silent, 'trim', '0', '2');
  const foreign = file('foreign.wav', Buffer.from('LVOV/2.0/ this is a tape image, not a sound'));
  await withPage({}, async (page) => {
    await chooseRecording(page, silent);
    assert.equal(await page.locator('#report').textContent(), tpdecodeReport(silent).join('\n'));
    assert.equal(await page.locator('#tapes li').count(), 0);

    await chooseRecording(page, foreign);
    assert.equal(await page.locator('#report').textContent(),
      'tpdecode: cannot read \'foreign.wav\' as audio: the browser cannot decode it');
    assert.equal(await page.locator('#tapes li').count(), 0);
  });
});

test('a recording larger than the page can hold is refused before it is read', async () => {
  const huge = join(folder, 'huge.wav');
  // Sparse: it takes no room on the disk.
  truncateSync(file('huge.wav', Buffer.alloc(0)), 512 * 1024 * 1024 + 1);
  await withPage({}, async (page) => {
    await chooseRecording(page, huge);
    assert.equal(await page.locator('#report').textContent(),
      'tpdecode: cannot read \'huge.wav\' as audio: it is larger than the 512 MiB this page can hold');
  });
});

test('Listen with no capture device to use says why', async () => {
  await withPage({}, async (page) => {
    await page.getByRole('button', { name: 'Listen', exact: true }).click();
    await page.locator('#report').filter({ hasText: 'Cannot listen' }).waitFor();
    assert.match(await page.locator('#report').textContent(), /^Cannot listen to the line-in: /);
    assert.equal(await page.getByRole('button', { name: 'Listen', exact: true }).isEnabled(), true);
  });
});

test('Listen reads the exact image from the line-in as it plays', async (t) => {
  const path = worn('line-in.wav', runTool('hello.lvt', hello, '0/255').wave);
  const args = ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
    `--use-file-for-fake-audio-capture=${path}%noloop`];
  await withPage({ args }, async (page) => {
    // Every section the page names while it listens, however briefly.
    await page.evaluate(() => {
      window.sectionsSeen = new Set();
      window.loudest = 0;
      new MutationObserver(() => {
        const section = document.getElementById('reading').textContent.match(/^Listening: (\w+)/);
        if (section)
          window.sectionsSeen.add(section[1]);
        window.loudest = Math.max(window.loudest, document.getElementById('level').value);
      }).observe(document.getElementById('reading'), { childList: true, characterData: true, subtree: true });
    });
    const started = Date.now();
    await page.getByRole('button', { name: 'Listen', exact: true }).click();
    await page.locator('#tapes li').first().waitFor({ timeout: 60000 });
    const seen = await page.evaluate(() => [...window.sectionsSeen]);
    const loudest = await page.evaluate(() => window.loudest);
    t.diagnostic(`found after ${Date.now() - started} ms: ${await page.locator('#tapes code').first().textContent()}`);
    t.diagnostic(`sections seen: ${seen.join(', ')}; loudest block ${loudest.toFixed(2)}`);
    for (const section of ['pilot', 'header', 'gap', 'body'])
      assert.ok(seen.includes(section), `the page showed the ${section} being read: ${seen}`);
    assert.ok(loudest > 0.05, 'the level meter moved');

    await page.getByRole('button', { name: 'Stop listening' }).click();
    assert.equal(await page.getByRole('button', { name: 'Listen', exact: true }).isEnabled(), true);
    const image = await download(page, { role: 'link', text: 'Download tape 1' });
    assert.ok(image.equals(hello), 'the image read from the line-in differs');
  });
});
