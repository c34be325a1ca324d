// SPDX-License-Identifier: MIT
// A file dropped anywhere goes where it belongs by what it is: a tape image
// to "Tape image", a recording to "Recording"; anything else is answered with
// what was expected, in the half it was dropped on.
'use strict';

// Enough of a compressed recording for the browser to tell whether it decodes it.
const ProbeBytes = 1 << 18;

// Where the message of a file dropped that is neither kind is shown, until the next action.
let dropError = null;

function clearDropError() {
  if (dropError === 'log') {
    showLog(UnrunLog, false);
    $('log-summary').textContent = LogTitle;
  } else if (dropError === 'report') {
    report('');
  }
  dropError = null;
}

// 'image', 'recording' or null.
async function whatFileIs(file) {
  if (isTapeImage(await fileBytes(file, 0, TapeSignature.length)))
    return 'image';
  if (await waveLayout(file))
    return 'recording';
  try {
    await new OfflineAudioContext(1, 1, DefaultDecodeRate).decodeAudioData(await file.slice(0, ProbeBytes).arrayBuffer());
    return 'recording';
  } catch (error) {
    return null;
  }
}

// The file control shows the file's name, as if it had been chosen there.
function showInControl(input, file) {
  const files = new DataTransfer();
  files.items.add(file);
  input.files = files.files;
}

async function dropped(file, onReading) {
  clearDropError();
  const kind = await whatFileIs(file);
  if (kind === 'image') {
    showInControl($('image'), file);
    await chooseFile(file);
  } else if (kind === 'recording') {
    showInControl($('recording-file'), file);
    await readRecording(file);
  } else {
    const expected = `'${file.name}' is neither a tape image (an LVOV v2.0 file, as .lvt) nor a recording this browser can decode (WAV, FLAC, OGG or MP3).`;
    if (onReading)
      report(expected, true);
    else
      showLog(expected, true);
    dropError = onReading ? 'report' : 'log';
  }
  document.body.dataset.drops = Number(document.body.dataset.drops || 0) + 1;
}

function startDrops() {
  document.addEventListener('dragover', (event) => {
    event.preventDefault();
    document.body.classList.add('dragging');
  });
  document.addEventListener('dragleave', () => document.body.classList.remove('dragging'));
  const onImage = guarded(dropped);
  const onRecording = guarded(dropped, 'report');
  document.addEventListener('drop', (event) => {
    // Without this the browser would open the file in place of the page.
    event.preventDefault();
    document.body.classList.remove('dragging');
    const file = event.dataTransfer.files[0];
    if (!file)
      return;
    const onReading = event.target instanceof Node && $('read').contains(event.target);
    (onReading ? onRecording : onImage)(file, onReading);
  });
}
