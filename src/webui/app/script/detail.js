// ---------- detail workspace ----------

function effectiveDetailId() {
  if (viewingLive) {
    const am = activeMeeting();
    if (am) return am.remoteTranscriptId || am.sessionId;
  }
  return currentTx && currentTx.id ? String(currentTx.id) : "";
}

function detailRecord() {
  if (viewingLive) {
    const am = activeMeeting();
    if (S && S.activeLiveTranscript) return S.activeLiveTranscript;
    if (currentTx) return currentTx;
    if (am) return provisionalLiveRecord(am);
    return null;
  }
  return currentTx;
}

// What the detail view's text fields are drawn for: the live meeting (by its session, whichever id it has by
// now), a finished meeting by its id, or a meeting still loading. A field's text belongs to the meeting it
// was drawn for and is saved only there.
function detailFieldKey() {
  if (detailLoading && !viewingLive) return "loading:" + detailLoading.id;
  const am = activeMeeting();
  if (viewingLive && am) return "live:" + str(am.sessionId);
  const id = effectiveDetailId();
  return id ? "tx:" + id : "";
}

// The meeting a field shows: {key, id, live, drawn} (drawn: the value it was drawn with).
const fieldOwners = new Map();

// Makes `field` show the meeting the view shows now. When it showed another one, what was typed there is
// saved to that meeting first, and true is returned: the field must be drawn again even with the focus.
function takeField(field, drawn) {
  const key = detailFieldKey();
  const owner = fieldOwners.get(field.id);
  if (owner && owner.key === key) return false;
  if (owner) leaveField(field, owner);
  const am = activeMeeting();
  fieldOwners.set(field.id, { key, id: key.startsWith("loading:") ? "" : effectiveDetailId(), live: !!(viewingLive && am), drawn });
  return true;
}

// The field's meeting, with the id to save to now (a live meeting may have had its cloud id since).
function fieldOwner(field) {
  const owner = fieldOwners.get(field.id);
  if (!owner) return null;
  if (owner.key === detailFieldKey() && owner.key !== "" && !owner.key.startsWith("loading:")) owner.id = effectiveDetailId();
  return owner;
}

function leaveField(field, owner) {
  if (field.id === "titleInput") saveTitleOf(owner, field.value, field.dataset.fallback === "1");
  else if (field.id === "notesArea") flushNotes(owner.key);
}

// The view leaves the detail workspace: what its fields hold is saved to its meetings.
function leaveDetailFields() {
  for (const id of ["titleInput", "notesArea"]) {
    const owner = fieldOwners.get(id);
    if (owner) leaveField($(id), owner);
    fieldOwners.delete(id);
  }
}

function speakerName(rec, key) {
  const names = rec.speakerNames && typeof rec.speakerNames === "object" ? rec.speakerNames : {};
  return str(names[key]);
}

function renderDetailWorkspace(forceScroll) {
  $("view-detail").classList.toggle("loading", !!detailLoading && !viewingLive);
  if (detailLoading && !viewingLive) { renderDetailLoading(); return; }
  const rec = detailRecord();
  if (!rec) return;
  const am = activeMeeting();
  const live = viewingLive && !!am;
  const c = cfg();

  const titleInput = $("titleInput");
  const title = live ? str(am.title) : str(rec.title);
  const otherMeeting = takeField(titleInput, title);
  // A speaker name half typed belongs to the meeting it was opened in.
  if (otherMeeting) { renameTargetSpk = null; $("renameBar").classList.add("hidden"); }
  if (otherMeeting || document.activeElement !== titleInput) {
    fieldOwners.get("titleInput").drawn = title;
    titleInput.value = title || "Untitled meeting";
    // The fallback is not a title the user chose: leaving the field unchanged must not save it.
    titleInput.dataset.fallback = title ? "" : "1";
  }
  titleInput.readOnly = false;

  // The meeting's own access; the sidebar's organisation says nothing about it.
  const orgs = (Array.isArray(S.orgs) ? S.orgs : []).filter((o) => o && typeof o === "object");
  const ownOrg = rec.orgId === null || rec.orgId === undefined ? "" : String(rec.orgId);
  setOptions($("accessSelect"), [["Private (Only me)", ""], ...orgs.map((o) => ["Team \u00b7 " + (str(o.name) || String(o.id)), String(o.id)])],
    ownOrg);
  // Access, links and exports are the cloud's: not offered signed out or before the cloud has the meeting.
  const inCloud = signedIn() && effectiveDetailId() !== "" && !effectiveDetailId().startsWith("mtg_");
  for (const id of ["accessSelect", "btnCopyLink", "exportSelect"]) $(id).classList.toggle("hidden", !inCloud);

  $("btnDelete").textContent = live ? "Discard" : "Delete";
  const canUpgrade = !live && !!rec.audioFile && rec.mode !== "ultimate";
  const upgrading = upgradePending.has(String(rec.id));
  $("btnUpgradeTop").classList.toggle("hidden", !canUpgrade);
  $("btnUpgradeTop").disabled = upgrading;
  $("btnUpgradeTop").textContent = upgrading ? "Upgrading (2x)..." : "Upgrade with Ultimate (2x)";
  $("btnUpgradeStrip").disabled = upgrading;
  $("arabicStrip").classList.toggle("hidden", !(canUpgrade && rec.arabicUltimateSuggested === true));

  const player = $("audioPlayer");
  $("liveBar").classList.toggle("hidden", !live);
  $("doneBar").classList.toggle("hidden", live);
  if (live) {
    $("liveBarClock").textContent = (am.paused ? "Paused " : "Live ") + fmtSecs(am.elapsedSeconds);
    $("liveBarDot").style.animationPlayState = am.paused ? "paused" : "running";
    // Paused, nothing is captured: the line says so alone.
    let line = am.paused ? "Recording paused" : "Capturing mic & call audio";
    if (!am.paused && (c.meetingMode === "ultimate" || rec.mode === "ultimate")) line += " \u00b7 Ultimate Mode (2x)";
    $("liveBarLine").textContent = line;
    $("btnDetailPause").textContent = am.paused ? "Resume" : "Pause";
    if (player.getAttribute("src")) { player.removeAttribute("src"); player.load(); }
  } else {
    const details = [];
    const when = fmtDateFull(rec.createdAt);
    if (when) details.push(when);
    if (Number(rec.duration)) details.push(fmtSecs(rec.duration));
    details.push(rec.mode === "ultimate" ? "Ultimate (2x)" : "Smart Speakers");
    if (str(rec.sourcePlatform)) details.push(rec.sourcePlatform);
    $("doneDetails").textContent = details.join(" \u00b7 ");
    const id = String(rec.id || "");
    if (rec.audioFile && id && !id.startsWith("mtg_")) {
      const src = "/local-api/transcripts/" + encodeURIComponent(id) + "/audio?token=" + encodeURIComponent(UI_TOKEN);
      player.classList.remove("hidden");
      if (player.getAttribute("src") !== src) player.setAttribute("src", src);
    } else {
      player.classList.add("hidden");
      if (player.getAttribute("src")) { player.removeAttribute("src"); player.load(); }
    }
  }

  const pane = $("paneTranscript");
  const nearBottom = pane.scrollHeight - pane.scrollTop - pane.clientHeight <= 90;
  const segments = Array.isArray(rec.segments) ? rec.segments : [];
  let html = "";
  if (segments.length) {
    for (const seg of segments) {
      if (!seg || typeof seg !== "object") continue;
      const key = typeof seg.speaker === "number" ? String(seg.speaker) : (str(seg.speaker) || "A");
      const name = speakerName(rec, key) || ("Speaker " + key);
      const you = name.toLowerCase() === "you";
      html += '<div class="turn"><span class="who' + (you ? ' you' : '') + '" data-spk="' + esc(key) +
        '" title="Click to rename speaker">' + esc(name) + '</span><span class="at" data-seek="' +
        esc(Number(seg.start) || 0) + '">' + esc(fmtSecs(seg.start)) + '</span><div class="txt selectable" dir="auto">' +
        esc(seg.text) + '</div></div>';
    }
  } else if (str(rec.text).trim() !== "") {
    html = '<div class="turn"><div class="txt selectable" dir="auto">' + esc(rec.text) + '</div></div>';
  } else if (live && am.liveSession === "unavailable") {
    // No live session carries this meeting's audio for now: nothing will appear here until one starts.
    html = '<div class="center-box"><div class="t">Live transcript unavailable</div><div>' + (S.authenticated
      ? "Tovren Cloud did not start a live session for this meeting. It is still being recorded on this computer, and its transcript comes after the meeting."
      : "You are not signed in. The meeting is being recorded on this computer; sign in to upload it and get its transcript.") + '</div></div>';
  } else if (live) {
    html = '<div class="center-box"><div class="t">Listening to your meeting</div><div>Live speaker turns appear here automatically every few seconds as people speak.</div></div>';
  } else {
    html = '<div class="center-box"><div class="t">No spoken words detected in this recording.</div></div>';
  }
  setHtml($("turns"), html);
  if (live && (forceScroll || nearBottom)) pane.scrollTop = pane.scrollHeight;

  renderSummary(rec, live);

  const notes = $("notesArea");
  const notesShown = live ? str(am.liveNotes) : str(rec.meetingNotes);
  const unsaved = notesSaves.get(detailFieldKey());
  if (takeField(notes, notesShown) || document.activeElement !== notes) notes.value = unsaved ? unsaved.text : notesShown;
  notes.readOnly = false;
  drawNotesHint();

  renderThread();
  showDetailTab(detailTab);
  drawSending();
}

// A meeting opened but not here yet: nothing of the one shown before stays, and the view says it loads.
function renderDetailLoading() {
  const title = $("titleInput");
  takeField(title, "");
  title.value = "";
  title.dataset.fallback = "1";
  // Nothing typed here could say which meeting it is for until the meeting is drawn.
  title.readOnly = true;
  $("btnUpgradeTop").classList.add("hidden");
  $("arabicStrip").classList.add("hidden");
  $("liveBar").classList.add("hidden");
  $("doneBar").classList.add("hidden");
  $("renameBar").classList.add("hidden");
  const player = $("audioPlayer");
  if (player.getAttribute("src")) { player.removeAttribute("src"); player.load(); }
  setHtml($("turns"), '<div class="center-box"><div class="t">Loading meeting...</div></div>');
  setHtml($("paneSummary"), '<div class="center-box"><div class="t">Loading meeting...</div></div>');
  takeField($("notesArea"), "");
  $("notesArea").value = "";
  $("notesArea").readOnly = true;
  drawNotesHint();
  $("thread").innerHTML = "";
  showDetailTab(detailTab);
}

function renderSummary(rec, live) {
  const ai = rec.aiInsights && typeof rec.aiInsights === "object" ? rec.aiInsights : null;
  // While this meeting's summary is being generated the button stays busy, whatever re-renders meanwhile.
  const busy = insightsPending.has(effectiveDetailId());
  const busyAttr = busy ? " disabled" : "";
  let html;
  if (!ai) {
    html = '<div class="center-box"><div class="t">' + (live ? "Executive summary generates when you finish" : "Generate meeting summary") +
      '</div><div style="margin:4px 0 14px">Concise overview, key bullets, and checkable action items.</div>' +
      '<button class="primary" data-insights="1"' + busyAttr + '>' + (busy ? "Generating summary..." : "Generate summary") + '</button></div>';
  } else {
    html = '<div class="row"><h3 style="margin:0;font-size:15px" class="grow">Summary</h3><button class="plain small" data-insights="1"' +
      busyAttr + '>' + (busy ? "Generating summary..." : "Refresh") + '</button></div>' +
      '<p class="selectable" dir="auto">' + esc(ai.tldr) + '</p>';
    const brief = Array.isArray(ai.executiveBrief) ? ai.executiveBrief : [];
    if (brief.length) html += '<h4 style="margin:14px 0 4px">Key points</h4><ul>' +
      brief.map((b) => '<li dir="auto">' + esc(b) + '</li>').join("") + '</ul>';
    const items = Array.isArray(ai.actionItems) ? ai.actionItems : [];
    if (items.length) {
      html += '<h4 style="margin:14px 0 4px">Action items</h4>';
      for (const it of items) {
        if (!it || typeof it !== "object") continue;
        html += '<label class="action-item' + (it.completed ? ' done' : '') + '"><input type="checkbox" data-action-id="' +
          esc(it.id) + '"' + (it.completed ? ' checked' : '') + '><div><div class="task" dir="auto">' + esc(it.task) + '</div>' +
          (str(it.owner) ? '<div class="secondary" style="font-size:12px">Owner: ' + esc(it.owner) + '</div>' : '') + '</div></label>';
      }
    }
  }
  setHtml($("paneSummary"), html);
}

function showDetailTab(tab) {
  detailTab = tab;
  document.querySelectorAll(".dtabs button[data-dtab]").forEach((b) =>
    b.classList.toggle("active", b.getAttribute("data-dtab") === tab));
  $("paneTranscript").classList.toggle("hidden", tab !== "transcript");
  $("paneSummary").classList.toggle("hidden", tab !== "summary");
  $("paneNotes").classList.toggle("hidden", tab !== "notes");
}
