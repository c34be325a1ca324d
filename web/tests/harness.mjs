// SPDX-License-Identifier: MIT
// What every browser test shares: Debian's chromium opening tpwell.html from
// disk, a watch on the network and the console, and the native tool to compare with.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

export const pagePath = process.env.TPWELL_PAGE;
export const toolPath = process.env.TPWELL;
export const workFolder = process.env.TPWELL_WORK;
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
assert.ok(pagePath && toolPath && workFolder, 'TPWELL_PAGE, TPWELL and TPWELL_WORK must be set');

export const pageUrl = pathToFileURL(pagePath).href;

// Runs body(page) on the page opened in a fresh browser (from disk unless
// another url is given), then fails if
// anything left the page or reached the console while it was open.
export async function withPage(options, body) {
  const { viewport = { width: 1280, height: 800 }, args = [], url = pageUrl } = options;
  const browser = await chromium.launch({ executablePath: chromiumPath, args });
  const problems = [];
  try {
    const context = await browser.newContext({ viewport, acceptDownloads: true });
    const page = await context.newPage();
    context.on('request', (request) => {
      if (request.url() !== url)
        problems.push(`request: ${request.url().slice(0, 120)}`);
    });
    page.on('console', (message) => {
      if (message.type() === 'error' || message.type() === 'warning')
        problems.push(`console ${message.type()}: ${message.text()}`);
    });
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    await page.goto(url);
    await page.waitForSelector('body[data-ready=yes]');
    await body(page);
  } finally {
    await browser.close();
  }
  assert.deepEqual(problems, [], 'nothing may leave the page and nothing may reach the console');
}

// Chooses a file through the "Tape image" input and waits for its conversion.
export async function chooseImage(page, name, bytes) {
  const before = await conversions(page);
  await page.getByLabel('Tape image', { exact: true }).setInputFiles({ name, mimeType: 'application/octet-stream', buffer: Buffer.from(bytes) });
  await page.waitForFunction((n) => Number(document.body.dataset.conversions || 0) > n, before);
}

export async function conversions(page) {
  return page.evaluate(() => Number(document.body.dataset.conversions || 0));
}

export async function pickLevels(page, label) {
  const before = await conversions(page);
  const radio = page.getByLabel(label, { exact: true });
  if (await radio.isChecked())
    return;
  await radio.check();
  await page.waitForFunction((n) => Number(document.body.dataset.conversions || 0) > n, before);
}

export async function download(page, name) {
  const [file] = await Promise.all([page.waitForEvent('download'), page.getByRole(name.role || 'button', { name: name.text || name, exact: true }).click()]);
  return readFileSync(await file.path());
}

// `tpwell NAME LEVELS` in a folder of its own, as a user runs it.
export function runTool(name, bytes, levels) {
  const folder = mkdtempSync(join(workFolder, 'tool-'));
  try {
    writeFileSync(join(folder, name), bytes);
    const run = spawnSync(toolPath, [name, levels], { cwd: folder });
    const waveName = name.replace(/\.[^.]*$/, '') + '.wav';
    const wave = run.status === 0 && existsSync(join(folder, waveName)) ? readFileSync(join(folder, waveName)) : null;
    return { status: run.status, stdout: run.stdout, wave };
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

// The text the tool's output leaves on a terminal that shows the tick as a check mark.
export function shownText(stdout) {
  return stdout.toString('latin1')
    .replace('  Wave has been done. Saving it...\r\xfb', '\u2713 Wave has been done. Saving it...')
    .replace(/\n+$/, '');
}

export function tapeImage(type, header, body) {
  return Buffer.concat([Buffer.from('LVOV/2.0/', 'latin1'), Buffer.from([type]), Buffer.from(header, 'latin1'), Buffer.from(body)]);
}
