async function saveTitle() {
  const rec = detailRecord();
  const id = effectiveDetailId();
  if (!rec || !id) return;
  if ($("titleInput").dataset.fallback === "1") return;
  const title = $("titleInput").value.trim();
  const am = activeMeeting();
  const known = viewingLive && am ? str(am.title) : str(rec.title);
  if (title === "" || title === known) return;
  try {
    const reply = await api("/local-api/transcripts/" + encodeURIComponent(id), { method: "PATCH", body: { title } });
    if (!applyRecordReply(id, reply)) updateRecords(id, (r) => { r.title = title; });
    settleNotice("edit:" + id);
    await loadState();
  } catch (e) { failNotice("The title could not be saved", e, "edit:" + id); }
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

function onNotesInput() {
  $("notesHint").textContent = "Saving...";
  if (notesTimer) clearTimeout(notesTimer);
  // Capture where the text was typed: the user may open another meeting before the save runs.
  const text = $("notesArea").value;
  const id = effectiveDetailId();
  const live = viewingLive;
  const shownTx = currentTx;
  notesTimer = setTimeout(async () => {
    notesTimer = null;
    try {
      if (live) {
        await api("/local/live/notes", { method: "POST", body: { notes: text, transcriptId: id } });
      } else {
        const reply = await api("/local-api/transcripts/" + encodeURIComponent(id), { method: "PATCH", body: { meetingNotes: text } });
        if (currentTx === shownTx && currentView === "detail" && !viewingLive && isRecordFor(reply, id)) currentTx = reply;
      }
      $("notesHint").textContent = "Saved";
      settleNotice("edit:" + id);
    } catch (e) {
      $("notesHint").textContent = "";
    }
  }, 550);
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
// handler under the server's name. Until it has ended the export select shows that it works.
const EXPORT_FAILED = "The export could not be downloaded";
function exportTranscript(id, format) {
  return sendOnce("export:" + id, () => exportFile(id, format), EXPORT_FAILED);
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

function deleteOrDiscard() {
  const shows = detailShows;
  if (viewingLive && activeMeeting()) {
    return sendOnce("meeting-discard", async () => {
      try { await api("/local-api/meeting/cancel", { method: "POST" }); } catch (e) { return; }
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
    const still = shows === detailShows && currentView === "detail";
    if (still) currentTx = null;
    await loadState();
    if (still) navigate("meetings");
  }, "The meeting could not be deleted");
}
