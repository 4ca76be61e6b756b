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
  if (document.activeElement !== titleInput) {
    const title = live ? str(am.title) : str(rec.title);
    titleInput.value = title || "Untitled meeting";
    // The fallback is not a title the user chose: leaving the field unchanged must not save it.
    titleInput.dataset.fallback = title ? "" : "1";
  }

  const orgs = (Array.isArray(S.orgs) ? S.orgs : []).filter((o) => o && typeof o === "object");
  setOptions($("accessSelect"), [["Private (Only me)", ""], ...orgs.map((o) => ["Team \u00b7 " + (str(o.name) || String(o.id)), String(o.id)])],
    str(rec.orgId) || str(c.activeOrgId) || "");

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
  if (document.activeElement !== notes) notes.value = live ? str(am.liveNotes) : str(rec.meetingNotes);

  renderThread();
  showDetailTab(detailTab);
  drawSending();
}

// A meeting opened but not here yet: nothing of the one shown before stays, and the view says it loads.
function renderDetailLoading() {
  const title = $("titleInput");
  if (document.activeElement !== title) { title.value = ""; title.dataset.fallback = "1"; }
  $("btnUpgradeTop").classList.add("hidden");
  $("arabicStrip").classList.add("hidden");
  $("liveBar").classList.add("hidden");
  $("doneBar").classList.add("hidden");
  $("renameBar").classList.add("hidden");
  const player = $("audioPlayer");
  if (player.getAttribute("src")) { player.removeAttribute("src"); player.load(); }
  setHtml($("turns"), '<div class="center-box"><div class="t">Loading meeting...</div></div>');
  setHtml($("paneSummary"), '<div class="center-box"><div class="t">Loading meeting...</div></div>');
  $("notesArea").value = "";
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
