function saveTitle() {
  const field = $("titleInput");
  const owner = fieldOwner(field);
  if (owner) saveTitleOf(owner, field.value, field.dataset.fallback === "1");
}

// Why a save was refused, as a sentence part (the reason without its closing full stop).
function refusalReason(e) { return String(e && e.message ? e.message : e).replace(/[.\s]+$/, ""); }

// Saves the title typed in the field while it showed `owner`'s meeting, to that meeting. A refused title goes
// back to the one the cloud keeps, and the user is told why.
async function saveTitleOf(owner, value, fallback) {
  if (!owner.id || fallback) return;
  const title = value.trim();
  const shownNow = () => fieldOwners.get("titleInput") === owner;
  const known = owner.drawn;
  if (title === "" || title === known) return;
  // Drawn as saved meanwhile, so that leaving the field again does not send it twice.
  owner.drawn = title;
  const id = owner.id;
  try {
    const reply = await api("/local-api/transcripts/" + encodeURIComponent(id), { method: "PATCH", body: { title } });
    if (!applyRecordReply(id, reply)) updateRecords(id, (r) => { r.title = title; });
    settleNotice("edit:" + id);
    await loadState();
  } catch (e) {
    if (owner.drawn === title) owner.drawn = known;
    const field = $("titleInput");
    if (shownNow() && field.value.trim() === title) {
      field.value = known || "Untitled meeting";
      field.dataset.fallback = known ? "" : "1";
    }
    showNotice(failureText("The title could not be saved", e) + " It is back to \u201c" + (known || "Untitled meeting") + "\u201d.", true, "edit:" + id);
  }
}

function openRename(key) {
  const rec = detailRecord();
  if (!rec) return;
  renameTargetSpk = key;
  $("renameLabel").textContent = "Rename Track " + key + ":";
  $("renameInput").value = speakerName(rec, key);
  $("renameBar").classList.remove("hidden");
  $("renameInput").focus();
}

function saveRename() {
  const rec = detailRecord();
  const id = effectiveDetailId();
  if (!rec || !id || renameTargetSpk === null) return;
  const names = Object.assign({}, rec.speakerNames && typeof rec.speakerNames === "object" ? rec.speakerNames : {});
  const value = $("renameInput").value.trim();
  names[renameTargetSpk] = value === "" ? null : value;
  return sendOnce("rename:" + id, async () => {
    const reply = await api("/local-api/transcripts/" + encodeURIComponent(id), {
      method: "PATCH", body: { speakerNames: names, replaceSpeakerNames: false },
    });
    applyRecordReply(id, reply);
    settleNotice("edit:" + id);
    if (shownRecordIs(id)) {
      renameTargetSpk = null;
      $("renameBar").classList.add("hidden");
      renderDetailWorkspace(false);
    }
    await loadState();
  }, "The speaker name could not be saved");
}

// Notes the cloud has not taken yet, by the meeting they were typed in (detailFieldKey):
// {key, id, live, text, timer, tries, why, sending, again}. They stay on the page, are said to be unsaved,
// and go again after a growing pause and whenever the user leaves the field or the meeting.
const notesSaves = new Map();
const NOTES_RETRY_MS = [2000, 4000, 8000, 15000, 30000];
const NOTES_TRIES = 8;

function onNotesInput() {
  const field = $("notesArea");
  const owner = fieldOwner(field);
  if (!owner || !owner.id || field.readOnly) return;
  let save = notesSaves.get(owner.key);
  if (!save) { save = { key: owner.key, tries: 0, why: "", timer: null, sending: false, again: false }; notesSaves.set(owner.key, save); }
  // Where the text was typed, captured now: the user may open another meeting before the save runs.
  save.id = owner.id;
  save.live = owner.live;
  save.text = field.value;
  save.tries = 0;
  save.why = "";
  if (save.timer) clearTimeout(save.timer);
  save.timer = setTimeout(() => sendNotes(save), 550);
  drawNotesHint();
}

// Sends what waits for `key` now: on leaving the field or the meeting.
function flushNotes(key) {
  const save = notesSaves.get(key);
  if (save && (save.timer || save.why)) sendNotes(save);
}

async function sendNotes(save) {
  if (save.timer) { clearTimeout(save.timer); save.timer = null; }
  if (save.sending) { save.again = true; return; }
  save.sending = true;
  const text = save.text;
  const noticeKey = "notes:" + save.key;
  try {
    if (save.live) {
      await api("/local/live/notes", { method: "POST", body: { notes: text, transcriptId: save.id } });
    } else {
      const reply = await api("/local-api/transcripts/" + encodeURIComponent(save.id), { method: "PATCH", body: { meetingNotes: text } });
      if (isRecordFor(reply, save.id)) applyRecordReply(save.id, reply);
      else updateRecords(save.id, (r) => { r.meetingNotes = text; });
    }
    if (save.text === text && !save.timer) {
      if (notesSaves.get(save.key) === save) notesSaves.delete(save.key);
      save.done = true;
      notesSavedKey = save.key;
      if (noticeFrom === noticeKey) hideNotice();
    }
  } catch (e) {
    save.why = refusalReason(e);
    save.tries++;
    if (!save.done && save.text === text && !save.timer) {
      const more = save.tries < NOTES_TRIES;
      if (more) save.timer = setTimeout(() => sendNotes(save), NOTES_RETRY_MS[Math.min(save.tries - 1, NOTES_RETRY_MS.length - 1)]);
      showNotice(notesRefusedText(save), true, noticeKey);
    }
  } finally {
    save.sending = false;
  }
  drawNotesHint();
  if (save.again) { save.again = false; if (!save.done) sendNotes(save); }
}

function notesRefusedText(save) {
  return "Not saved: " + save.why + (save.timer ? ". Trying again..." : ". Your notes are kept here; leave the notes or type to try again.");
}

// The hint beside the Notes tab tells how the notes shown stand.
let notesSavedKey = null;
function drawNotesHint() {
  const owner = fieldOwners.get("notesArea");
  const key = owner ? owner.key : "";
  const save = notesSaves.get(key);
  $("notesHint").textContent = save ? (save.why ? notesRefusedText(save) : "Saving...")
    : (key !== "" && key === notesSavedKey ? "Saved" : "");
  $("notesHint").classList.toggle("unsaved", !!(save && save.why));
}

async function generateInsights(button) {
  const id = effectiveDetailId();
  if (!id || insightsPending.has(id)) return;
  insightsPending.add(id);
  button.disabled = true;
  button.textContent = "Generating summary...";
  try {
    const reply = await api("/local-api/transcripts/" + encodeURIComponent(id) + "/insights", { method: "POST" });
    insightsPending.delete(id);
    settleNotice("insights:" + id);
    // The summary belongs to the meeting it was asked for, even when another one is shown by now.
    if (reply && typeof reply === "object" && !Array.isArray(reply)) {
      updateRecords(id, (r) => { r.aiInsights = reply; });
      const rec = detailRecord();
      if (rec && sameId(effectiveDetailId(), id) && !sameId(rec.id, id)) rec.aiInsights = reply;
    }
  } catch (e) {
    insightsPending.delete(id);
    if (shownRecordIs(id)) failNotice("The summary could not be generated", e, "insights:" + id);
  }
  // The busy button was changed in place: draw the summary again even when its markup is unchanged.
  shownHtml.delete($("paneSummary"));
  if (currentView === "detail") renderDetailWorkspace(false);
}

async function upgradeUltimate() {
  if (viewingLive) return;
  const id = effectiveDetailId();
  if (!id) return;
  if (upgradePending.has(id)) return;
  upgradePending.add(id);
  const top = $("btnUpgradeTop");
  top.disabled = true;
  top.textContent = "Upgrading (2x)...";
  try {
    const reply = await api("/local-api/transcripts/" + encodeURIComponent(id) + "/upgrade-ultimate", { method: "POST" });
    upgradePending.delete(id);
    applyRecordReply(id, reply);
    settleNotice("upgrade:" + id);
    await loadState();
    showNotice("Upgraded meeting with Ultimate Mode.", false);
  } catch (e) {
    upgradePending.delete(id);
    failNotice("The meeting could not be upgraded", e, "upgrade:" + id);
  }
  if (currentView === "detail") renderDetailWorkspace(false);
}

async function toggleActionItem(actionId, completed) {
  const id = effectiveDetailId();
  if (!id) return;
  // The cloud may number its action items: send the id back as the record holds it.
  const rec = detailRecord();
  const items = rec && rec.aiInsights && Array.isArray(rec.aiInsights.actionItems) ? rec.aiInsights.actionItems : [];
  const item = items.find((it) => it && typeof it === "object" && sameId(it.id, actionId));
  const toggleActionId = item ? item.id : actionId;
  try {
    const reply = await api("/local-api/transcripts/" + encodeURIComponent(id), {
      method: "PATCH", body: { toggleActionId, actionCompleted: completed },
    });
    applyRecordReply(id, reply);
    settleNotice("edit:" + id);
  } catch (e) {
    // The box shows what the user clicked; a refused change is drawn again from the record.
    shownHtml.delete($("paneSummary"));
    failNotice("The action item could not be updated", e, "edit:" + id);
  }
  if (currentView === "detail") renderDetailWorkspace(false);
}

function changeAccess() {
  const id = effectiveDetailId();
  if (!id) return;
  const orgId = $("accessSelect").value;
  return sendOnce("access:" + id, async () => {
    const reply = await api("/local-api/transcripts/" + encodeURIComponent(id) + "/share-to-org", { method: "POST", body: { orgId } });
    // The record in the reply is that meeting's: it changes the view only while the view still shows it.
    if (reply && reply.transcript) applyRecordReply(id, reply.transcript);
    showNotice(orgId ? "Shared with team workspace." : "Set to Private (Only me).", false);
    await loadState();
  }, "The meeting's access could not be changed");
}

function copyShareLink() {
  const id = effectiveDetailId();
  if (!id) return;
  return sendOnce("share:" + id, async () => {
    const reply = await api("/local-api/transcripts/" + encodeURIComponent(id) + "/share", { method: "POST" });
    if (reply && reply.shareUrl) showNotice("Share link copied to clipboard.", false);
  }, "The share link could not be made");
}

// The file name of an attachment reply (RFC 6266: filename* before filename), or "" when it is not one.
function attachmentName(disposition) {
  const value = String(disposition || "");
  if (!/^\s*attachment\b/i.test(value)) return "";
  const extended = /filename\*\s*=\s*([^']*)'[^']*'([^;]+)/i.exec(value);
  if (extended) { try { return decodeURIComponent(extended[2].trim()); } catch (e) { /* fall through */ } }
  const plain = /filename\s*=\s*("((?:[^"\\]|\\.)*)"|[^;]+)/i.exec(value);
  if (plain) return (plain[2] !== undefined ? plain[2].replace(/\\(.)/g, "$1") : plain[1]).trim();
  return "export";
}

// Exports are fetched rather than navigated to: a reply that is not a file (a cloud failure, a meeting not
// synced yet) must become a notice, not replace the page. The file is handed to the web view's download
// handler under the server's name. Each format is one request of its own (two asked for together are both
// saved); until every export of the meeting has ended the export select shows that it works.
const EXPORT_FAILED = "The export could not be downloaded";
const exportsRunning = new Map();
function exportTranscript(id, format) {
  const meetingKey = "export:" + id;
  exportsRunning.set(id, (exportsRunning.get(id) || 0) + 1);
  sendingNow.add(meetingKey);
  drawSending();
  return sendOnce(meetingKey + ":" + format, () => exportFile(id, format), EXPORT_FAILED).finally(() => {
    const left = exportsRunning.get(id) - 1;
    if (left > 0) exportsRunning.set(id, left);
    else { exportsRunning.delete(id); sendingNow.delete(meetingKey); }
    drawSending();
  });
}

async function exportFile(id, format) {
  const path = "/local-api/transcripts/" + encodeURIComponent(id) + "/export?format=" + encodeURIComponent(format);
  // A reply that breaks off fails the fetch or the read of its body (the server ends it without its
  // last chunk or short of its length): nothing is saved, and the user is told the export failed.
  const brokeOff = () => new Error("the connection was cut. Try again.");
  let res;
  try { res = await fetch(path, { headers: { "X-Tovren-Desktop-Token": UI_TOKEN } }); } catch (e) { throw brokeOff(); }
  const name = attachmentName(res.headers.get("Content-Disposition"));
  if (!res.ok || name === "") {
    let message = "";
    try { const data = await res.json(); if (data && typeof data === "object") message = str(data.error) || str(data.message); } catch (e) { /* not JSON */ }
    throw new Error(message || (res.ok ? "Tovren Cloud did not send a file" : "HTTP " + res.status));
  }
  let blob;
  try { blob = await res.blob(); } catch (e) { throw brokeOff(); }
  const url = URL.createObjectURL(blob);
  if (!window.tovrenReportsDownloads) {
    // A page shown elsewhere (a browser that keeps its own downloads) is never told how it ended.
    clickDownloadLink(url, name);
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    showNotice("Saved " + name + " to your Downloads folder.", false);
    return;
  }
  // The program's web view tells the page how the download ended; only then is the file known to be on
  // disk.
  const ended = await handToWebView(url, name);
  URL.revokeObjectURL(url);
  if (!ended.ok) throw wholeError("Export failed: " + (str(ended.reason) || "the file could not be saved") + ".");
  showNotice("Saved " + (str(ended.name) || name) + " to your Downloads folder.", false);
}

// The player cannot tell why a meeting's audio did not load: the page asks the route once and says it.
const AUDIO_FAILED = "The recording could not be loaded";
async function onAudioError() {
  const player = $("audioPlayer");
  const src = player.getAttribute("src");
  const id = effectiveDetailId();
  if (!src || !id) return;
  let reason;
  try {
    const res = await fetch(src, { headers: { Range: "bytes=0-0" } });
    let data = {};
    try { data = await res.json(); } catch (e) { data = {}; }
    reason = res.ok ? "its audio could not be played here" : (str(data && data.error) || "HTTP " + res.status);
  } catch (e) {
    reason = "the connection was cut. Try again.";
  }
  if (player.getAttribute("src") !== src || !shownRecordIs(id)) return;
  failNotice(AUDIO_FAILED, new Error(reason), "audio:" + id);
}

function clickDownloadLink(url, name) {
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  link.style.display = "none";
  document.body.appendChild(link);
  link.click();
  link.remove();
}

// The web view starts only the last of two downloads asked for together, and the first would never be
// heard of again: each download is handed over once the one before has started (or could not start).
let downloadTurn = Promise.resolve();
const DOWNLOAD_START_LIMIT_MS = 15000;

// The end of the download of `url`, as the web view reports it: {ok, name} or {ok: false, reason}.
function handToWebView(url, name) {
  return new Promise((resolveEnd) => {
    const turn = () => new Promise((release) => {
      let limit = null;
      const heard = (event) => {
        const d = event.detail || {};
        if (d.uri !== url) return;
        clearTimeout(limit);
        release();
        if (d.started) return;
        window.removeEventListener("tovren-download", heard);
        resolveEnd(d);
      };
      window.addEventListener("tovren-download", heard);
      limit = setTimeout(() => {
        window.removeEventListener("tovren-download", heard);
        release();
        resolveEnd({ ok: false, reason: "the download did not start" });
      }, DOWNLOAD_START_LIMIT_MS);
      clickDownloadLink(url, name);
    });
    downloadTurn = downloadTurn.then(turn);
  });
}

// A meeting deleted or discarded takes what was waiting to be saved to it along.
function forgetMeetingEdits(key) {
  const save = notesSaves.get(key);
  if (save) { if (save.timer) clearTimeout(save.timer); save.timer = null; save.done = true; notesSaves.delete(key); }
  if (noticeFrom === "notes:" + key) hideNotice();
  for (const id of ["titleInput", "notesArea"]) {
    const owner = fieldOwners.get(id);
    if (owner && owner.key === key) owner.drawn = $(id).value.trim();
  }
}

function deleteOrDiscard() {
  const shows = detailShows;
  const key = detailFieldKey();
  if (viewingLive && activeMeeting()) {
    return sendOnce("meeting-discard", async () => {
      try { await api("/local-api/meeting/cancel", { method: "POST" }); } catch (e) { return; }
      forgetMeetingEdits(key);
      // Back to the list only when the view still shows the meeting that was discarded.
      const still = shows === detailShows && currentView === "detail";
      if (still) { viewingLive = false; currentTx = null; }
      await loadState();
      if (still) navigate("meetings");
    });
  }
  const id = effectiveDetailId();
  if (!id) return;
  return sendOnce("delete:" + id, async () => {
    await api("/local-api/transcripts/" + encodeURIComponent(id), { method: "DELETE" });
    forgetMeetingEdits(key);
    const still = shows === detailShows && currentView === "detail";
    if (still) currentTx = null;
    await loadState();
    if (still) navigate("meetings");
  }, "The meeting could not be deleted");
}
