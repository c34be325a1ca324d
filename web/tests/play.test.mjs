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
      // The hint points to the message where it is.
      assert.equal(await page.locator('#play-hint').textContent(), 'tpwell could not make a recording of this file: its message is below.');
      const hint = await page.locator('#play-hint').boundingBox();
      const log = await page.locator('#log-box').boundingBox();
      assert.ok(log.y > hint.y + hint.height - 1, `${name}: the message is below the hint`);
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

test('Play is there from the start, and in sight without scrolling once a tape image is chosen', async () => {
  for (const viewport of [{ width: 390, height: 844 }, { width: 1280, height: 800 }]) {
    await withPage({ viewport }, async (page) => {
      const play = page.getByRole('button', { name: 'Play', exact: true });
      assert.equal(await play.isVisible(), true, `${viewport.width} px: Play before a file`);
      assert.equal(await play.isDisabled(), true);
      assert.match(await page.locator(`#${await play.getAttribute('aria-describedby')}`).textContent(), /Choose a tape image/);
      // The fold of tpwell's output does not say the hint again.
      assert.equal(await page.locator('#log-summary').textContent(), 'tpwell\'s output');
      assert.doesNotMatch(await page.locator('#log').textContent(), /Choose/);
      await chooseImage(page, 'hello.lvt', hello);
      assert.equal(await play.isEnabled(), true);
      const box = await play.boundingBox();
      const scrolled = await page.evaluate(() => window.scrollY);
      assert.ok(scrolled === 0 && box.y >= 0 && box.y + box.height <= viewport.height && box.x + box.width <= viewport.width,
        `${viewport.width}x${viewport.height}: Play at ${JSON.stringify(box)} is in sight`);
    });
  }
});

test('focus goes to Stop after Play and back to Play after Stop, never to the page', async () => {
  await withPage({}, async (page) => {
    await chooseImage(page, 'hello.lvt', hello);
    const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.tagName);
    await page.locator('#play').focus();
    await page.keyboard.press('Enter');
    await page.waitForSelector('body[data-audio=running]');
    assert.equal(await focused(), 'stop', 'after Enter on Play');
    await page.keyboard.press('Space');
    await page.waitForSelector('body[data-audio=suspended]');
    assert.equal(await focused(), 'play', 'after Space on Stop');
    await page.getByRole('button', { name: 'Play', exact: true }).click();
    await page.waitForSelector('body[data-audio=running]');
    assert.equal(await focused(), 'stop', 'after a click on Play');
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    assert.equal(await focused(), 'play', 'after a click on Stop');
  });
});

test('the WAV\'s name says when its levels are inverted', async () => {
  await withPage({}, async (page) => {
    await chooseImage(page, 'hello.lvt', hello);
    for (const [label, name] of [['Inverted', 'hello-inverted.wav'], ['Normal', 'hello.wav']]) {
      await pickLevels(page, label);
      const [file] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Download WAV' }).click()]);
      assert.equal(file.suggestedFilename(), name, label);
    }
  });
});

test('at 390 px no figure of the legend breaks, and the length is given once', async () => {
  await withPage({ viewport: { width: 390, height: 844 } }, async (page) => {
    await chooseImage(page, 'hello.lvt', hello);
    // Every character of each "1.920 s" sits on one line.
    const broken = await page.locator('#legend li').evaluateAll((items) => items.flatMap((item) => {
      const text = item.textContent;
      const figure = text.match(/\d[\d.]* m?s$/);
      if (!figure)
        return [`no figure in '${text}'`];
      const tops = new Set();
      const walker = document.createTreeWalker(item, NodeFilter.SHOW_TEXT);
      let offset = 0;
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (let i = 0; i < node.length; ++i, ++offset) {
          if (offset < figure.index)
            continue;
          const range = document.createRange();
          range.setStart(node, i);
          range.setEnd(node, i + 1);
          tops.add(Math.round(range.getBoundingClientRect().top));
        }
      }
      return tops.size === 1 ? [] : [text];
    }));
    assert.deepEqual(broken, []);
    const text = await page.locator('#play-title').locator('..').innerText();
    // hello.wav holds 93048 samples at 8000 Hz, 11.631 s: given once, as 0:11.7.
    assert.doesNotMatch(text, /11\.631/, 'no second total');
    assert.equal((text.match(/0:11\.7/g) || []).length, 1, 'the length once');
  });
});

test('a dropped file goes where it belongs by what it is, whichever half it lands on', async () => {
  const wave = runTool('hello.lvt', hello, '0/255').wave;
  const cases = [
    { target: '#play-title', name: 'dropped.lvt', bytes: hello, goes: 'image' },
    { target: '#read-title', name: 'dropped.lvt', bytes: hello, goes: 'image' },
    { target: '#play-title', name: 'dropped.wav', bytes: wave, goes: 'recording' },
    { target: '#read-title', name: 'dropped.wav', bytes: wave, goes: 'recording' },
    { target: '#play-title', name: 'notes.txt', bytes: Buffer.from('a note, neither tape nor sound\n'), goes: 'log-summary' },
    { target: '#read-title', name: 'notes.txt', bytes: Buffer.from('a note, neither tape nor sound\n'), goes: 'report' },
  ];
  for (const { target, name, bytes, goes } of cases) {
    await withPage({}, async (page) => {
      const what = `${name} on ${target}`;
      const drops = await page.evaluate(() => Number(document.body.dataset.drops || 0));
      await drop(page, target, name, bytes);
      await page.waitForFunction((n) => Number(document.body.dataset.drops || 0) > n, drops, { timeout: 60000 });
      const chosen = (id) => page.locator(`#${id}`).evaluate((input) => (input.files[0] ? input.files[0].name : ''));
      if (goes === 'image') {
        assert.equal(await chosen('image'), name, `${what}: the control shows it`);
        assert.ok((await download(page, 'Download WAV')).equals(runTool(name, bytes, '0/255').wave), what);
        assert.equal(await chosen('recording-file'), '', what);
      } else if (goes === 'recording') {
        assert.equal(await chosen('recording-file'), name, `${what}: the control shows it`);
        assert.ok((await download(page, { role: 'link', text: 'Download tape 1' })).equals(hello), what);
        assert.equal(await chosen('image'), '', what);
        assert.equal(await page.getByRole('button', { name: 'Play', exact: true }).isDisabled(), true, what);
      } else {
        assert.equal(await page.locator(`#${goes}`).textContent(),
          `'${name}' is neither a tape image (an LVOV v2.0 file, as .lvt) nor a recording this browser can decode (WAV, FLAC, OGG or MP3).`, what);
        assert.equal(await chosen('image'), '', what);
        assert.equal(await chosen('recording-file'), '', what);
      }
    });
  }
});

test('a recording chosen as the tape image is said to be one, and read on request', async () => {
  const wave = runTool('hello.lvt', hello, '255/0').wave;
  await withPage({}, async (page) => {
    await chooseImage(page, 'hello.wav', wave);
    assert.equal(await page.locator('#log-summary').textContent(), '\'hello.wav\' is a recording, not a tape image.');
    assert.doesNotMatch(await page.locator('#play-title').locator('..').innerText(), /Output file is the input file/);
    assert.equal(await page.getByRole('button', { name: 'Play', exact: true }).isDisabled(), true);
    const readings = await page.evaluate(() => Number(document.body.dataset.readings || 0));
    await page.getByRole('button', { name: 'Read it as a recording' }).click();
    await page.waitForFunction((n) => Number(document.body.dataset.readings || 0) > n, readings);
    assert.equal(await page.locator('#recording-file').evaluate((input) => input.files[0].name), 'hello.wav');
    assert.ok((await download(page, { role: 'link', text: 'Download tape 1' })).equals(hello));
  });
});

test('each action clears the error it replaces', async () => {
  const wave = runTool('hello.lvt', hello, '0/255').wave;
  const note = Buffer.from('a note, neither tape nor sound\n');
  const neither = /is neither a tape image/;
  const drops = (page) => page.evaluate(() => Number(document.body.dataset.drops || 0));
  const dropped = async (page, target, name, bytes) => {
    const before = await drops(page);
    await drop(page, target, name, bytes);
    await page.waitForFunction((n) => Number(document.body.dataset.drops || 0) > n, before, { timeout: 60000 });
  };
  await withPage({}, async (page) => {
    // "Read it as a recording" answers the play half's message about the file.
    await chooseImage(page, 'hello.wav', wave);
    assert.equal(await page.locator('#log-summary').getAttribute('class'), 'failed');
    const readings = await page.evaluate(() => Number(document.body.dataset.readings || 0));
    await page.getByRole('button', { name: 'Read it as a recording' }).click();
    await page.waitForFunction((n) => Number(document.body.dataset.readings || 0) > n, readings);
    assert.equal(await page.locator('#log-summary').textContent(), 'tpwell\'s output');
    assert.equal(await page.locator('#log-summary').getAttribute('class'), '');

    // A drop's message goes with the next drop, on either half.
    await dropped(page, '#play-title', 'notes.txt', note);
    assert.match(await page.locator('#log-summary').textContent(), neither);
    await dropped(page, '#read-title', 'dropped.wav', wave);
    assert.doesNotMatch(await page.locator('#log-summary').textContent(), neither);
    await dropped(page, '#read-title', 'notes.txt', note);
    assert.match(await page.locator('#report').textContent(), neither);
    await dropped(page, '#play-title', 'dropped.lvt', hello);
    assert.equal(await page.locator('#report').isHidden(), true, 'the reading half\'s message is gone');
    // And with the next choice.
    await dropped(page, '#read-title', 'notes.txt', note);
    await chooseImage(page, 'hello.lvt', hello);
    assert.equal(await page.locator('#report').isHidden(), true);
  });
});
