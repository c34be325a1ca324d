// SPDX-License-Identifier: MIT
// The reading half of tpwell.html: recordings chosen as files and the line-in
// give back the exact images, with tpdecode's own report.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { appendFileSync, copyFileSync, mkdtempSync, readdirSync, readFileSync, rmSync, truncateSync, writeFileSync } from 'node:fs';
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
function worn(name, wave, { stereo = false, after = 0.5 } = {}) {
  const clean = file(`${name}.clean.wav`, wave);
  const slowed = join(folder, `${name}.slowed.wav`);
  sox(clean, '-r', '44100', '-b', '16', slowed, 'gain', '-12', 'highpass', '300', 'lowpass', '3000', 'speed', '0.97',
      'pad', '0.3', String(after));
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

async function chooseRecording(page, path, timeout = 60000) {
  const before = await page.evaluate(() => Number(document.body.dataset.readings || 0));
  await page.getByLabel('Recording', { exact: true }).setInputFiles(path);
  await page.waitForFunction((n) => Number(document.body.dataset.readings || 0) > n, before, { timeout });
}

// Downloads are named after the header's name: "HELLO " gives HELLO.lvt.
const recordings = [
  { name: 'hello.wav', image: hello, path: () => file('hello.wav', runTool('hello.lvt', hello, '0/255').wave) },
  { name: 'bytes.wav', image: everyByte, path: () => file('bytes.wav', runTool('bytes.lvt', everyByte, '255/0').wave) },
  { name: 'hello-worn.wav', image: hello, path: () => worn('hello-worn.wav', runTool('hello.lvt', hello, '0/255').wave) },
  { name: 'bytes-worn.wav', image: everyByte, path: () => worn('bytes-worn.wav', runTool('bytes.lvt', everyByte, '255/0').wave) },
  // Not a WAV: decoded whole by the browser, then fed to the worker a block at a time.
  {
    name: 'hello-worn.flac',
    image: hello,
    path: () => {
      const path = join(folder, 'hello-worn.flac');
      sox(worn('hello-for-flac.wav', runTool('hello.lvt', hello, '0/255').wave), path);
      return path;
    },
  },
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
      assert.equal(await link.getAttribute('download'), recording.image === hello ? 'HELLO.lvt' : 'BYTES.lvt');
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
    for (const [number, image, name] of [[1, hello, 'HELLO.lvt'], [2, everyByte, 'BYTES.lvt']]) {
      const link = page.getByRole('link', { name: `Download tape ${number}`, exact: true });
      assert.equal(await link.getAttribute('download'), name);
      assert.ok((await download(page, { role: 'link', text: `Download tape ${number}` })).equals(image), `tape ${number}`);
    }
  });
});

test('a foreign file or a silent recording is refused in tpdecode\'s words', async () => {
  const silent = join(folder, 'silence.wav');
  sox('-n', '-r', '8000', '-b', '8', silent, 'trim', '0', '2');
  const foreign = file('foreign.wav', Buffer.from('RIFF and more: neither a tape image nor a sound'));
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

// A 500-byte program, as tpwell records it at 8000 Hz, with the body bytes
// from `first` to `last` silenced: a dropout, as a worn tape has them. The
// body starts 91200 samples in, each byte 132 samples long.
const program = tapeImage(0xd0, 'TAKES ', Array.from({ length: 500 }, (_, i) => (i * 37 + 11) & 0xff));
function dropout(wave, first, last) {
  const worn = Buffer.from(wave);
  worn.fill(128, 44 + 91200 + 132 * first, 44 + 91200 + 132 * last);
  return worn.subarray(44);
}

// A WAV of tpwell's header and the data given, with a second of silence after each part.
function joined(name, parts) {
  const wave = runTool('takes.lvt', program, '0/255').wave;
  const gap = Buffer.alloc(8000, 128);
  const data = Buffer.concat(parts.flatMap((part) => [part, gap]));
  const header = Buffer.from(wave.subarray(0, 44));
  header.writeUInt32LE(36 + data.length, 4);
  header.writeUInt32LE(data.length, 40);
  return file(name, Buffer.concat([header, data]));
}

// What tpdecode writes for the recording with these options, and its report.
function tpdecodeRun(path, ...options) {
  const folder = mkdtempSync(join(workFolder, 'tpdecode-'));
  const copy = join(folder, basename(path));
  copyFileSync(path, copy);
  const run = spawnSync(tpdecodePath, [...options, basename(path)], { cwd: folder });
  const written = readdirSync(folder).filter((name) => name.endsWith('.lvt')).map((name) => readFileSync(join(folder, name)));
  rmSync(folder, { recursive: true, force: true });
  return { lines: run.stderr.toString().trimEnd().split('\n'), written };
}

test('a damaged tape is offered as damaged, in plain words, under a name of its own', async () => {
  const wave = runTool('takes.lvt', program, '0/255').wave;
  const path = joined('drop.wav', [dropout(wave, 100, 110)]);
  const salvaged = tpdecodeRun(path, '--salvage');
  assert.equal(salvaged.written.length, 1);
  await withPage({ viewport: { width: 390, height: 844 } }, async (page) => {
    await chooseRecording(page, path);
    assert.deepEqual(await page.locator('#tapes code').allTextContents(), salvaged.lines);
    assert.equal(await page.getByRole('link', { name: 'Download tape 1', exact: true }).count(), 0, 'never offered as a good tape');
    const link = page.getByRole('link', { name: 'Download damaged tape 1', exact: true });
    assert.equal(await link.getAttribute('download'), 'TAKES-damaged.lvt');
    assert.ok((await download(page, { role: 'link', text: 'Download damaged tape 1' })).equals(salvaged.written[0]),
      'the file is what tpdecode --salvage writes');
    // Said in visible text, not in a title a touch screen never shows.
    const item = page.locator('#tapes li');
    const shown = await item.innerText();
    // The words say what tpdecode's report says, e.g. "offsets 116-125 at 00:13.050-00:13.215 (dropout)".
    const span = salvaged.lines[0].match(/damaged: offsets (\d+)-(\d+) at 00:(\d\d\.\d{3})-00:(\d\d\.\d{3}) \(([a-z ]+)\)$/);
    assert.ok(span, `one span lost in the dropout: ${salvaged.lines[0]}`);
    const [, first, last, start, end, reason] = span;
    assert.ok(shown.includes(`Tape 1 is damaged. Offsets ${first} to ${last} (${last - first + 1} bytes) were lost at `
      + `0:${start} to 0:${end} of the recording: ${reason}.`), shown);
    assert.match(shown, /The bytes lost are 0x00 in this file/);
    // And what a dropout is, and what to do about it.
    assert.match(shown, /A dropout: the signal fell far below its level .* Clean the deck's head and record the tape again/);
    assert.match(await link.evaluate((a) => document.getElementById(a.getAttribute('aria-describedby')).textContent), /0x00/);
    // The report line stands out from a clean one.
    const style = await item.locator('code').first().evaluate((code) => getComputedStyle(code).borderLeftWidth);
    assert.notEqual(style, '0px', 'the damaged report line is marked');
    // At 390 px the line breaks only between its fields: never inside the quoted name or a range.
    const fields = await item.locator('code .field-part').evaluateAll((parts) => parts.map((part) => ({ text: part.textContent, lines: part.getClientRects().length })));
    assert.ok(fields.some((field) => field.text === '"TAKES ",') && fields.some((field) => field.text === `offsets ${first}-${last}`), JSON.stringify(fields));
    assert.deepEqual(fields.filter((field) => field.lines !== 1), [], 'no field is broken across lines');
    assert.ok((await item.locator('code').first().evaluate((code) => code.getClientRects()[0].height)) > 40, 'the line does break');
    await page.locator('#read').screenshot({ path: join(workFolder, 'web-damaged.png') });
  });
});

test('merging takes gives tpdecode --merge\'s tape and report, and unmerging gives the takes back', async () => {
  const wave = runTool('takes.lvt', program, '0/255').wave;
  const path = joined('takes.wav', [dropout(wave, 100, 110), dropout(wave, 300, 310)]);
  const alone = tpdecodeRun(path, '--list');
  const merged = tpdecodeRun(path, '--merge');
  assert.equal(merged.lines.length, 2, 'tpdecode merges the takes');
  assert.ok(merged.written[0].equals(program));
  await withPage({ viewport: { width: 390, height: 844 } }, async (page) => {
    await chooseRecording(page, path);
    assert.deepEqual(await page.locator('#tapes code').allTextContents(), alone.lines);
    const merge = page.getByLabel('Merge takes of the same tape');
    await merge.check();
    assert.deepEqual(await page.locator('#tapes code').allTextContents(), merged.lines);
    assert.equal(await page.locator('#reading').textContent(), 'Read 1 tape (merged from 2 takes) from channel 1.', 'what is shown is counted');
    // The timeline joins the takes merged.
    assert.deepEqual(await page.locator('#picture-bands .join').evaluateAll((joins) => joins.map((join) => join.getAttribute('aria-label'))),
      ['Tapes 1, 2 merged into tape 1']);
    const link = page.getByRole('link', { name: 'Download tape 1', exact: true });
    assert.equal(await link.getAttribute('download'), 'TAKES.lvt');
    assert.ok((await download(page, { role: 'link', text: 'Download tape 1' })).equals(program), 'the merged image');
    await page.locator('#read').screenshot({ path: join(workFolder, 'web-merged.png') });
    await merge.uncheck();
    assert.deepEqual(await page.locator('#tapes code').allTextContents(), alone.lines);
    assert.equal(await page.locator('#reading').textContent(), 'Read 2 tapes from channel 1.');
    assert.equal(await page.locator('#picture-bands .join').count(), 0);
    assert.deepEqual(await page.locator('#tapes a').allTextContents(), ['Download damaged tape 1', 'Download damaged tape 2']);

    // Checked before reading, the recording is listed merged at once.
    await merge.check();
    await chooseRecording(page, file('takes-again.wav', readFileSync(path)));
    assert.deepEqual(await page.locator('#tapes code').allTextContents(), merged.lines);
    assert.equal(await page.getByRole('link', { name: 'Download tape 1', exact: true }).getAttribute('download'), 'TAKES.lvt');
  });
});

test('a merged tape still damaged says what is left to do', async () => {
  const wave = runTool('takes.lvt', program, '0/255').wave;
  const path = joined('both.wav', [dropout(wave, 100, 110), dropout(wave, 105, 115)]);
  const merged = tpdecodeRun(path, '--merge', '--salvage');
  assert.match(merged.lines[0], /damaged/, merged.lines.join('\n'));
  await withPage({}, async (page) => {
    await page.getByLabel('Merge takes of the same tape').check();
    await chooseRecording(page, path);
    assert.deepEqual(await page.locator('#tapes code').allTextContents(), merged.lines);
    const hint = await page.locator('#tapes .hint').textContent();
    assert.match(hint, /Its 2 takes merged still leave this span lost: record one more take of the tape into the same recording and read it again with merging on\.$/);
    assert.doesNotMatch(hint, /record it twice/);
    assert.equal(await page.getByRole('link', { name: 'Download damaged tape 1', exact: true }).getAttribute('download'), 'TAKES-damaged.lvt');
  });
});

// The header's name written into the recording in place of "TAKES ".
function named(name) {
  return runTool('named.lvt', tapeImage(0xd0, name, program.subarray(16)), '0/255').wave.subarray(44);
}

test('downloads are named after the header when the name is whole', async () => {
  // The header's bytes start 62760 samples in, each 132 samples long: the
  // third is silenced in the last tape, so its name is not whole.
  const damagedName = Buffer.from(named('GOOD  '));
  damagedName.fill(128, 62760 + 2 * 132, 62760 + 3 * 132);
  const parts = [named('HELLO '), named('HELLO '), named('A/B\x01\\ '), named('.HID  '), named('      '), damagedName];
  const path = joined('names.wav', parts);
  const report = tpdecodeRun(path, '--salvage');
  assert.equal(report.lines.length, 6, report.lines.join('\n'));
  assert.match(report.lines[5], /damaged: offset 12 /);
  await withPage({}, async (page) => {
    await chooseRecording(page, path);
    const links = await page.locator('#tapes a').evaluateAll((all) => all.map((a) => a.getAttribute('download')));
    assert.deepEqual(links, ['HELLO.lvt', 'HELLO-2.lvt', 'A_B__.lvt', '_HID.lvt', 'names-5.lvt', 'names-6-damaged.lvt']);
  });
});

test('a tape image chosen as a recording is said to be one, and played on request', async () => {
  await withPage({}, async (page) => {
    await page.getByLabel('Recording', { exact: true }).setInputFiles({ name: 'game.lvt', mimeType: 'application/octet-stream', buffer: hello });
    await page.locator('#play-offer').waitFor();
    assert.equal(await page.locator('#report').textContent(), '\'game.lvt\' is a tape image, not a recording.');
    assert.match(await page.locator('#play-offer-text').textContent(), /'game\.lvt' is a tape image: it can be played/);
    const conversions = await page.evaluate(() => Number(document.body.dataset.conversions || 0));
    await page.getByRole('button', { name: 'Play it as a tape image' }).click();
    await page.waitForFunction((n) => Number(document.body.dataset.conversions || 0) > n, conversions);
    assert.equal(await page.locator('#image').evaluate((input) => input.files[0].name), 'game.lvt');
    assert.equal(await page.getByRole('button', { name: 'Play', exact: true }).isEnabled(), true);
    // The message it answered is gone with the offer.
    assert.equal(await page.locator('#report').isHidden(), true);
    assert.equal(await page.locator('#play-offer').isHidden(), true);
    assert.equal((await download(page, 'Download WAV')).equals(runTool('game.lvt', hello, '0/255').wave), true);
  });
});

// Chromium's decodeAudioData, measured: fewer than 2^28 frames of a channel.
const browserDecodeFrames = 2 ** 28;

// Watches the reading line: every text it shows, for the test to look back on.
async function watchReadingLine(page) {
  await page.evaluate(() => {
    window.readingLines = [];
    new MutationObserver(() => window.readingLines.push(document.getElementById('reading').textContent))
      .observe(document.getElementById('reading'), { childList: true, characterData: true, subtree: true });
  });
}

test('a recording longer than the browser decodes is refused before it is read, with the limit', async () => {
  // Ten hours of silence: a small file that would decode to 288000000 frames.
  const ten = join(folder, 'ten-hours.flac');
  sox('-n', '-r', '8000', '-b', '16', ten, 'trim', '0', '10:00:00');
  // Its header alone, on a file too big to read whole: only the header may be read.
  const header = readFileSync(ten).subarray(0, 42);
  const claimed = file('header-only.flac', header);
  truncateSync(claimed, 3 * 1024 * 1024 * 1024);
  await withPage({}, async (page) => {
    await watchReadingLine(page);
    for (const path of [ten, claimed]) {
      await chooseRecording(page, path);
      assert.equal(await page.locator('#report').textContent(),
        `tpdecode: cannot read '${basename(path)}' as audio: it lasts 10 h 0 min, 288000000 frames at 8000 Hz, and the browser `
        + `decodes fewer than ${browserDecodeFrames} frames at once (9 h 19 min at 8000 Hz, 1 h 41 min at 44.1 kHz); `
        + 'as a WAV it is read in any length');
    }
    assert.deepEqual(await page.evaluate(() => window.readingLines.filter((line) => line)), [], 'nothing was decoded');
  });
});

test('a WAV longer than the browser decodes whole is read as a stream, to the tape at its end', async () => {
  // 2^28 frames of silence at 44.1 kHz, sparse on the disk, then the tape.
  const tail = readFileSync(worn('long-tail.wav', runTool('hello.lvt', hello, '0/255').wave));
  const tailData = tail.subarray(44);
  assert.equal(tail.toString('latin1', 36, 40), 'data');
  const silence = browserDecodeFrames * 2;
  const header = Buffer.from(tail.subarray(0, 44));
  header.writeUInt32LE(36 + silence + tailData.length, 4);
  header.writeUInt32LE(silence + tailData.length, 40);
  const path = file('long.wav', header);
  truncateSync(path, 44 + silence);
  appendFileSync(path, tailData);
  await withPage({}, async (page) => {
    await watchReadingLine(page);
    await chooseRecording(page, path, 240000);
    assert.deepEqual(await page.locator('#tapes code').allTextContents(), tpdecodeReport(path));
    assert.ok((await download(page, { role: 'link', text: 'Download tape 1' })).equals(hello), 'the image differs');
    // The page went on showing the reading while it read.
    const shares = new Set(await page.evaluate(() => window.readingLines
      .map((line) => line.match(/^Reading (\d+) %/)).filter(Boolean).map((match) => match[1])));
    assert.ok(shares.size > 10, `the progress was shown as it went: ${[...shares]}`);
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
      window.loudest = -Infinity;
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
    t.diagnostic(`sections seen: ${seen.join(', ')}; loudest ${loudest.toFixed(1)} dBFS`);
    for (const section of ['pilot', 'header', 'gap', 'body'])
      assert.ok(seen.includes(section), `the page showed the ${section} being read: ${seen}`);
    assert.ok(loudest > -26, `the level meter moved: ${loudest} dBFS`);

    await page.getByRole('button', { name: 'Stop listening' }).click();
    assert.equal(await page.getByRole('button', { name: 'Listen', exact: true }).isEnabled(), true);
    const image = await download(page, { role: 'link', text: 'Download tape 1' });
    assert.ok(image.equals(hello), 'the image read from the line-in differs');
  });
});

test('Stop listening finishes what was heard: a capture that ends with the tape loses nothing', async () => {
  // No silence after the last byte: only stopping tells the decoder the tape has ended.
  const path = worn('line-in-tail.wav', runTool('hello.lvt', hello, '0/255').wave, { after: 0 });
  assert.deepEqual(tpdecodeReport(path).map((line) => line.replace(/^.*, /, '')), ['ok']);
  const args = ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
    `--use-file-for-fake-audio-capture=${path}%noloop`];
  await withPage({ args }, async (page) => {
    const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.tagName);
    await page.getByRole('button', { name: 'Listen', exact: true }).click();
    await page.getByRole('button', { name: 'Stop listening' }).and(page.locator(':enabled')).waitFor();
    assert.equal(await focused(), 'stop-listening', 'after Listen');
    // Stopped once the whole recording has been heard, while the body is still
    // being read: what follows on the fake device is no longer the tape, and
    // the decoder would give up on it by itself half a second later.
    const seconds = Number(spawnSync(soxPath, ['--i', '-D', path]).stdout.toString());
    await page.waitForFunction((end) => {
      const shown = document.getElementById('reading').textContent.match(/^Listening: body at (\d+):(\d+\.\d)/);
      return shown && Number(shown[1]) * 60 + Number(shown[2]) >= end;
    }, seconds, { polling: 'raf', timeout: 60000 });
    await page.getByRole('button', { name: 'Stop listening' }).click();
    await page.getByRole('button', { name: 'Listen', exact: true }).and(page.locator(':enabled')).waitFor();
    assert.equal(await focused(), 'listen', 'after Stop listening');
    // The controls are free at once; the decoder finishes in its worker.
    await page.waitForFunction(() => document.body.dataset.decodedSeconds !== undefined, null, { timeout: 60000 });
    const { captured, decoded } = await page.evaluate(() => ({
      captured: Number(document.body.dataset.capturedSeconds), decoded: Number(document.body.dataset.decodedSeconds) }));
    assert.ok(captured > 11 && Math.abs(captured - decoded) < 1e-6, `every sample heard was decoded: ${captured} s heard, ${decoded} s decoded`);
    assert.match(await page.locator('#tapes code').first().textContent(), /, ok$/);
    assert.ok((await download(page, { role: 'link', text: 'Download tape 1' })).equals(hello), 'the image read from the line-in differs');
  });
});
