// ---------- meetings view ----------

function liveCardTitle(am) {
  return (am.paused ? "Paused" : "Live now") + " \u00b7 " + (str(am.title) || "Meeting") + " \u00b7 " + fmtSecs(am.elapsedSeconds);
}

function renderMeetingsParts() {
  const am = activeMeeting();
  $("liveCard").classList.toggle("hidden", !am);
  if (am) {
    $("liveCardTitle").textContent = liveCardTitle(am);
    $("liveCardLine").textContent = am.paused ? "Paused" : "Capturing microphone and call audio";
    $("liveCardDot").style.animationPlayState = am.paused ? "paused" : "running";
    $("btnLivePause").textContent = am.paused ? "Resume" : "Pause";
  }
  const dc = S.detectedCall;
  $("detectedStrip").classList.toggle("hidden", !(dc && !am));
  if (dc) $("detectedText").textContent = str(dc.providerName) + " active";
  const up = S.uploadProgress || {};
  const uploading = up.active === true;
  $("uploadStrip").classList.toggle("hidden", !uploading);
  if (uploading) {
    const pct = Number(up.percent) || 0;
    $("uploadLabel").textContent = "Finalizing " + (str(up.label) || "meeting") + "...";
    $("uploadPercent").textContent = pct + "%";
    $("uploadFill").style.width = Math.max(5, pct) + "%";
  }
  const pending = Array.isArray(S.pendingSpool) ? S.pendingSpool : [];
  $("offlineStrip").classList.toggle("hidden", !(pending.length > 0 && !uploading));
  if (pending.length > 0) {
    $("offlineCount").textContent = pending.length === 1 ? "1 recording saved offline" : pending.length + " recordings saved offline";
    const err = pending[0] && str(pending[0].lastError);
    $("offlineError").textContent = err ? "\u00b7 " + err : "";
    $("btnSyncNow").textContent = signedIn() ? "Sync now" : "Sign in to sync";
  }
  $("engineSelect").value = cfg().meetingMode === "ultimate" ? "ultimate" : "flagship";
}

function speakerSummary(t) {
  const names = t.speakerNames && typeof t.speakerNames === "object" ? Object.values(t.speakerNames) : [];
  const shown = names.filter((n) => typeof n === "string" && n !== "");
  if (shown.length) return shown.slice(0, 3).join(", ");
  if (str(t.sourcePlatform)) return t.sourcePlatform;
  if (t.sourceType === "desktop_meeting") return "Desktop";
  return "";
}

function renderMeetingsList() {
  if (!S) return;
  const q = $("searchInput").value.trim().toLowerCase();
  const useResults = searchResults !== null && q !== "";
  let list = useResults ? searchResults : (Array.isArray(S.transcripts) ? S.transcripts : []);
  const am = activeMeeting();
  const liveId = am ? am.remoteTranscriptId : null;
  list = list.filter((t) => t && typeof t === "object" && !(liveId && t.id === liveId));
  if (!useResults && q !== "") {
    list = list.filter((t) => str(t.title).toLowerCase().includes(q) || str(t.textPreview).toLowerCase().includes(q));
  }
  const box = $("meetingsList");
  if (workspaceSwitching) {
    setHtml(box, '<div class="empty-box"><div class="t">Loading meetings...</div></div>');
    return;
  }
  // A workspace that did not load is not an empty account: say why, while the program tries again.
  const loadError = str(S.workspaceLoadError);
  const failedLine = loadError ? '<div class="strip load-error">Your meetings could not be loaded: ' + esc(loadError) +
    '. Trying again automatically.</div>' : '';
  if (list.length === 0 && loadError && q === "") {
    setHtml(box, failedLine);
    return;
  }
  // A search the cloud refused is not a search that found nothing.
  const searchLine = searchFailed && q !== "" ? '<div class="strip load-error">Search failed: ' + esc(searchFailed) +
    '. Showing the meetings on this computer that match.</div>' : '';
  if (list.length === 0 && searchLine) {
    setHtml(box, failedLine + searchLine);
    return;
  }
  if (list.length === 0) {
    setHtml(box, failedLine + '<div class="empty-box"><div class="t">' + (q !== "" ? "No matching meetings" : "No meetings yet") +
      '</div><div class="secondary">' + (signedIn()
        ? "Join a call on Zoom, Google Meet, or Teams, or click New meeting above."
        : "Sign in to sync your meetings across devices.") + '</div></div>');
    return;
  }
  const orgs = Array.isArray(S.orgs) ? S.orgs : [];
  const groups = { Today: [], Yesterday: [], Earlier: [] };
  const midnight = new Date(); midnight.setHours(0, 0, 0, 0);
  for (const t of list) groups[dateBucketLabel(t.createdAt, midnight.getTime())].push(t);
  let html = failedLine + searchLine;
  for (const label of ["Today", "Yesterday", "Earlier"]) {
    if (!groups[label].length) continue;
    html += '<div class="group-label">' + label + '</div><div class="list-box">';
    for (const t of groups[label]) {
      const time = label === "Earlier" ? fmtDateFull(t.createdAt) : fmtTimeShort(t.createdAt);
      const meta = [];
      if (Number(t.duration)) meta.push('<span>' + esc(fmtSecs(t.duration)) + '</span>');
      const speakers = speakerSummary(t);
      if (speakers) meta.push('<span>' + esc(speakers) + '</span>');
      const org = t.orgId ? orgs.find((o) => o && o.id === t.orgId) : null;
      if (org) meta.push('<span class="badge">' + esc(str(org.name) || org.id) + '</span>');
      const summary = str(t.aiInsights && t.aiInsights.tldr) || str(t.textPreview);
      html += '<div class="mrow" data-open="' + esc(t.id) + '"><div class="top"><span class="t ellipsis" dir="auto">' +
        esc(str(t.title) || "Untitled meeting") + '</span><span class="time">' + esc(time) + '</span></div>' +
        (meta.length ? '<div class="meta">' + meta.join("") + '</div>' : '') +
        (summary ? '<div class="sum ellipsis" dir="auto">' + esc(summary) + '</div>' : '') + '</div>';
    }
    html += '</div>';
  }
  setHtml(box, html);
}

function openLiveMeetingWorkspace() {
  const am = activeMeeting();
  if (!am) { navigate("meetings"); return; }
  detailShows++;
  detailLoading = null;
  viewingLive = true;
  currentTx = S.activeLiveTranscript || provisionalLiveRecord(am);
  navigate("detail");
  renderDetailWorkspace(true);
}

function provisionalLiveRecord(am) {
  return { id: am.remoteTranscriptId || am.sessionId, title: am.title, isLive: true, segments: [],
    meetingNotes: str(am.liveNotes) };
}

// The detail view shows the meeting at once, as loading, and takes only the reply for the meeting it still
// shows: one opened after it, the live meeting or another view in the meantime drop a late reply.
async function openCompletedMeeting(id) {
  const am = activeMeeting();
  if (am && (id === am.sessionId || (am.remoteTranscriptId && id === am.remoteTranscriptId))) {
    openLiveMeetingWorkspace();
    return;
  }
  const shows = ++detailShows;
  viewingLive = false;
  currentTx = null;
  detailLoading = { id: String(id) };
  navigate("detail");
  renderDetailWorkspace(false);
  let tx;
  try {
    tx = await api("/local-api/transcripts/" + encodeURIComponent(id));
  } catch (e) {
    if (shows !== detailShows) return;
    detailLoading = null;
    navigate("meetings");
    failNotice("The meeting could not be opened", e);
    return;
  }
  if (shows !== detailShows) return;
  detailLoading = null;
  currentTx = tx;
  renderDetailWorkspace(false);
}

let searchFailed = "";
// A workspace switch is on its way: the meetings held are the previous workspace's.
let workspaceSwitching = false;

function onSearchInput() {
  searchFailed = "";
  renderMeetingsList();
  if (searchTimer) { clearTimeout(searchTimer); searchTimer = null; }
  const text = $("searchInput").value.trim();
  if (!S || !signedIn() || text === "") { searchResults = null; renderMeetingsList(); return; }
  searchTimer = setTimeout(async () => {
    searchTimer = null;
    try {
      const reply = await api("/local-api/transcripts?q=" + encodeURIComponent(text));
      const found = Array.isArray(reply) ? reply : (Array.isArray(reply.transcripts) ? reply.transcripts : []);
      if ($("searchInput").value.trim() === text) { searchResults = found; renderMeetingsList(); }
    } catch (e) {
      // The local filter stays, and the list says the cloud's search did not answer.
      if ($("searchInput").value.trim() === text) { searchResults = null; searchFailed = refusalReason(e); renderMeetingsList(); }
    }
  }, 220);
}

function titleFromFileName(name) {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

async function importChosenFile() {
  const input = $("importFile");
  const file = input.files && input.files[0];
  if (!file) return;
  await sendOnce("import", () => importFile(input, file), "The file could not be imported");
}

async function importFile(input, file) {
  // The import's own notice: it goes when the import ends (a failure takes its place).
  showNotice("Importing " + file.name + "...", false, "import");
  try {
    const form = new FormData();
    form.append("audio", file, file.name);
    form.append("title", titleFromFileName(file.name));
    const res = await fetch("/local-api/upload-file", {
      method: "POST", headers: { "X-Tovren-Desktop-Token": UI_TOKEN }, body: form,
    });
    // A refusal of the local server itself (a file over its size limit) is plain text naming the limit.
    const body = await res.text().catch(() => "");
    let data = {};
    try { data = JSON.parse(body); } catch (e) { data = {}; }
    if (data === null || typeof data !== "object") data = {};
    if (!res.ok) {
      if (str(data.error)) throw new Error(data.error);
      const reason = /^\s*[{<]/.test(body) ? "" : body.trim().slice(0, 300);
      throw wholeError("The file could not be imported (HTTP " + res.status + ")" + (reason ? ": " + reason + "." : "."));
    }
    settleNotice("import");
    await loadState();
    if (data && data.transcriptId) openCompletedMeeting(data.transcriptId);
  } finally {
    input.value = "";
  }
}

function pauseMeeting() {
  return sendOnce("meeting-pause", async () => { await api("/local-api/meeting/pause", { method: "POST" }); await loadState(); });
}
function finishMeeting() {
  const shows = currentView === "detail" && viewingLive ? detailShows : null;
  return sendOnce("meeting-finish", async () => {
    await api("/local-api/meeting/stop", { method: "POST" });
    await loadState();
    // Back to the list only from the live workspace the user finished it in, if it is still shown.
    if (shows !== null && shows === detailShows && currentView === "detail") navigate("meetings");
  });
}
