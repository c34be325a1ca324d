// SPDX-License-Identifier: MIT
// The playing half of tpwell.html: what it converts, shows, plays and saves.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { test } from 'node:test';
import { chooseImage, download, pagePath, pickLevels, runTool, shownText, tapeImage, withPage, workFolder } from './harness.mjs';

const hello = readFileSync(new URL('../../examples/hello.lvt', import.meta.url));
const everyByte = tapeImage(0xd0, 'BYTES ', Array.from({ length: 256 }, (_, i) => i));
const emptyBody = tapeImage(0xd3, 'EMPTY ', []);
// Longer than the tool reads: what lies past 65536 payload bytes is ignored.
const oversized = tapeImage(0xd0, 'LARGE ', Array.from({ length: 70000 }, (_, i) => (i * 7919) >> 3));

const images = [
  { name: 'hello.lvt', bytes: hello },
  { name: 'every-byte.lvt', bytes: everyByte },
  { name: 'empty-body.lvt', bytes: emptyBody },
  { name: 'oversized.lvt', bytes: oversized },
];
const levelChoices = [
  { label: 'Normal', levels: '0/255' },
  { label: 'Inverted', levels: '255/0' },
];

// The sections' lengths in samples as the README's table gives them.
function expectedSections(imageSize) {
  const payload = Math.min(imageSize - 9, 65536);
  return [61440, 2112, 12288, 15360, 132 * (payload - 7)];
}

test('the downloaded WAV and the text shown are exactly what tpwell writes', async () => {
  await withPage({}, async (page) => {
    for (const image of images) {
      for (const choice of levelChoices) {
        const what = `${image.name} ${choice.levels}`;
        await pickLevels(page, choice.label);
        await chooseImage(page, image.name, image.bytes);
        const tool = runTool(image.name, image.bytes, choice.levels);
        assert.equal(tool.status, 0, what);
        assert.equal(await page.locator('#log').textContent(), shownText(tool.stdout), what);
        const wave = await download(page, 'Download WAV');
        assert.ok(wave.equals(tool.wave), `${what}: the WAV differs from tpwell's`);

        const sections = await page.locator('#legend li[data-samples]').evaluateAll(
          (items) => items.map((item) => Number(item.dataset.samples)));
        assert.deepEqual(sections, expectedSections(image.bytes.length), what);
        assert.equal(sections.reduce((a, b) => a + b, 0), tool.wave.length - 44, `${what}: the timeline covers the whole WAV`);
      }
    }
  });
});

test('bad input shows the tool\'s own messages and nothing to play', async () => {
  const cases = [
    { name: 'foreign.lvt', bytes: Buffer.from('RIFF....WAVEfmt not a tape at all'), error: 'Not the LVOV v2.0 file' },
    { name: 'empty.lvt', bytes: Buffer.alloc(0), error: 'Unable to read file signature' },
    { name: 'short.lvt', bytes: Buffer.from('LVOV/2.'), error: 'Unable to read file signature' },
    { name: 'headless.lvt', bytes: tapeImage(0xd0, 'HEL', []), error: 'Incomplete tape header' },
    // The tool would write its WAV over its input: the page refuses it as the tool does.
    { name: 'tape.wav', bytes: hello, error: 'Output file is the input file' },
  ];
  await withPage({}, async (page) => {
    for (const { name, bytes, error } of cases) {
      await chooseImage(page, name, bytes);
      const tool = runTool(name, bytes, '0/255');
      assert.equal(tool.status, 4, name);
      const shown = await page.locator('#log').textContent();
      assert.equal(shown, shownText(tool.stdout), name);
      assert.equal(shown.split('\n').pop(), `Error: ${error} !`, name);
      assert.equal(await page.locator('#recording').isHidden(), true, `${name}: nothing to play or save`);
    }
    // A good image after a bad one is played as usual.
    await chooseImage(page, 'hello.lvt', hello);
    assert.equal(await page.getByRole('button', { name: 'Play', exact: true }).isVisible(), true);
  });
});

test('the page works served over HTTP as it does from disk', async () => {
  // A static server on the loopback that serves the one file.
  const html = readFileSync(pagePath);
  const server = createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(html);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    const url = `http://127.0.0.1:${server.address().port}/tpwell.html`;
    await withPage({ url }, async (page) => {
      await chooseImage(page, 'hello.lvt', hello);
      assert.ok((await download(page, 'Download WAV')).equals(runTool('hello.lvt', hello, '0/255').wave));
    });
  } finally {
    server.close();
  }
});

// Drops a file as a desktop would: a DataTransfer carrying it, dispatched on `target`.
async function drop(page, target, name, bytes) {
  await page.locator(target).evaluate((element, { name, bytes }) => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array(bytes)], name));
    element.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  }, { name, bytes: [...bytes] });
}

test('a file dropped on the page is a tape image, on the reading half a recording', async () => {
  await withPage({}, async (page) => {
    const converted = await page.evaluate(() => Number(document.body.dataset.conversions || 0));
    await drop(page, '#play-title', 'dropped.lvt', hello);
    await page.waitForFunction((n) => Number(document.body.dataset.conversions) > n, converted);
    assert.ok((await download(page, 'Download WAV')).equals(runTool('dropped.lvt', hello, '0/255').wave));

    const read = await page.evaluate(() => Number(document.body.dataset.readings || 0));
    await drop(page, '#read-title', 'dropped.wav', runTool('dropped.lvt', hello, '255/0').wave);
    await page.waitForFunction((n) => Number(document.body.dataset.readings) > n, read);
    assert.ok((await download(page, { role: 'link', text: 'Download tape 1' })).equals(hello));
    assert.equal(await page.evaluate(() => Number(document.body.dataset.conversions)), converted + 1, 'no conversion of the recording');
  });
});

async function playheadPercent(page) {
  return page.locator('#playhead').evaluate((head) => parseFloat(head.style.left));
}

test('Play sounds the recording with a moving playhead and Stop silences it', async (t) => {
  await withPage({}, async (page) => {
    const chosen = Date.now();
    await chooseImage(page, 'hello.lvt', hello);
    await page.getByRole('button', { name: 'Play', exact: true }).click();
    await page.waitForSelector('body[data-audio=running]');
    const first = await page.evaluate(() => new Promise((resolve) => {
      // The moment the output clock has moved past the start of the sound.
      const wait = () => (playing.audio.context.currentTime > playing.audio.startedAt ? resolve(Date.now()) : setTimeout(wait, 5));
      wait();
    }));
    t.diagnostic(`from choosing the file to sound: ${first - chosen} ms`);

    const position = page.locator('#position');
    await page.waitForFunction(() => parseFloat(document.getElementById('playhead').style.left) > 0);
    const early = await playheadPercent(page);
    await page.waitForTimeout(300);
    assert.ok(await playheadPercent(page) > early, 'the playhead advances');
    assert.match(await position.textContent(), /^Playing the first pilot, 0:1\d\.\d left\.$/);
    assert.equal(await page.getByRole('button', { name: 'Play', exact: true }).isDisabled(), true);

    // What sounds is the WAV's own samples at the WAV's own rate.
    const sound = await page.evaluate(() => {
      const buffer = playing.audio.buffer;
      return { rate: buffer.sampleRate, levels: Array.from(buffer.getChannelData(0), (x) => Math.round(x * 128 + 128)) };
    });
    const wave = runTool('hello.lvt', hello, '0/255').wave;
    assert.equal(sound.rate, wave.readUInt32LE(24));
    assert.deepEqual(Buffer.from(sound.levels), wave.subarray(44));

    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await page.waitForSelector('body[data-audio=suspended]');
    assert.equal(await playheadPercent(page), 0);
    assert.match(await position.textContent(), /^Stopped\./);
    const stoppedAt = await page.evaluate(() => playing.audio.context.currentTime);
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => playing.audio.context.currentTime), stoppedAt, 'the output clock stands still');
  });
});

test('every control works from the keyboard', async () => {
  await withPage({}, async (page) => {
    await chooseImage(page, 'hello.lvt', hello);
    const reached = [];
    for (let i = 0; i < 16; ++i) {
      await page.keyboard.press('Tab');
      reached.push(await page.evaluate(() => document.activeElement.id || document.activeElement.value));
    }
    for (const control of ['image', '0/255', 'play', 'save', 'recording-file', 'listen'])
      assert.ok(reached.includes(control), `Tab reaches ${control}: ${reached}`);

    await page.getByLabel('Normal').focus();
    const before = await page.evaluate(() => Number(document.body.dataset.conversions));
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction((n) => Number(document.body.dataset.conversions) > n, before);
    assert.equal(await page.getByLabel('Inverted').isChecked(), true);

    await page.locator('#play').focus();
    await page.keyboard.press('Space');
    await page.waitForSelector('body[data-audio=running]');
    await page.locator('#stop').focus();
    await page.keyboard.press('Enter');
    await page.waitForSelector('body[data-audio=suspended]');
  });
});

test('the layout fits a phone and a desktop', async () => {
  for (const viewport of [{ width: 390, height: 844 }, { width: 1280, height: 800 }]) {
    await withPage({ viewport }, async (page) => {
      await chooseImage(page, 'hello.lvt', hello);
      // A tape read back too, so both halves show what they hold.
      const readings = await page.evaluate(() => Number(document.body.dataset.readings || 0));
      await page.getByLabel('Recording', { exact: true }).setInputFiles(
        { name: 'hello.wav', mimeType: 'audio/wav', buffer: runTool('hello.lvt', hello, '0/255').wave });
      await page.waitForFunction((n) => Number(document.body.dataset.readings || 0) > n, readings);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.equal(overflow, 0, `${viewport.width} px: nothing sticks out sideways`);
      for (const name of ['Play', 'Stop', 'Download WAV', 'Listen', 'Stop listening']) {
        const box = await page.getByRole('button', { name, exact: true }).boundingBox();
        assert.ok(box && box.x >= 0 && box.x + box.width <= viewport.width, `${viewport.width} px: ${name} is on the screen`);
      }
      assert.match(await page.locator('.note').first().textContent(), /volume high.*tape input|tape input.*volume high/s);
      // The picture for the README shows the page as it plays.
      await page.getByRole('button', { name: 'Play', exact: true }).click();
      await page.waitForFunction(() => parseFloat(document.getElementById('playhead').style.left) > 4);
      await page.screenshot({ path: join(workFolder, `web-${viewport.width}.png`), fullPage: true });
      await page.getByRole('button', { name: 'Stop', exact: true }).click();
    });
  }
});
