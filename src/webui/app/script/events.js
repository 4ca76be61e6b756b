// ---------- event stream ----------

function onLevels(payload) {
  if (!payload || typeof payload !== "object") return;
  if (typeof payload.mic === "number") {
    const pct = Math.max(4, Math.min(100, Math.floor(payload.mic * 100 + 0.5)));
    $("meterFill").style.width = pct + "%";
  }
  const am = activeMeeting();
  if (payload.elapsedSeconds !== null && payload.elapsedSeconds !== undefined && am) {
    am.elapsedSeconds = payload.elapsedSeconds;
    $("livePillClock").textContent = fmtSecs(am.elapsedSeconds);
    $("liveCardTitle").textContent = liveCardTitle(am);
    if (currentView === "detail" && viewingLive)
      $("liveBarClock").textContent = (am.paused ? "Paused " : "Live ") + fmtSecs(am.elapsedSeconds);
  }
}

function onNavigateEvent(payload) {
  if (!payload || typeof payload !== "object") return;
  if (payload.page === "live_meeting") { openLiveMeetingWorkspace(); return; }
  const txId = payload.transcriptId;
  if (txId !== null && txId !== undefined && String(txId) !== "") { openCompletedMeeting(String(txId)); return; }
  // A meeting without an id (or a page this version does not know) shows the meetings list.
  const known = ["meetings", "dictation", "settings", "library", "home", "how"];
  navigate(typeof payload.page === "string" && known.includes(payload.page) ? payload.page : "meetings");
}

function connectSse() {
  const source = new EventSource("/local-api/events?token=" + encodeURIComponent(UI_TOKEN));
  const handle = (name, fn) => source.addEventListener(name, (ev) => {
    let payload;
    try { payload = JSON.parse(ev.data); } catch (e) { return; }
    fn(payload);
  });
  handle("state", (p) => { stateEventsSeen++; S = p; renderAll(); });
  handle("live_transcript", (p) => {
    if (!S) return;
    S.activeLiveTranscript = p;
    if (currentView === "detail" && viewingLive) { currentTx = p; renderDetailWorkspace(true); }
  });
  handle("meeting_finalized", (p) => {
    if (p && p.transcriptId && currentView === "meetings") openCompletedMeeting(String(p.transcriptId));
  });
  handle("levels", onLevels);
  handle("dictation", onDictationEvent);
  handle("navigate", onNavigateEvent);
  // What the program published before this stream was subscribed (at start, or while it reconnected) is
  // not sent again: read the state once the stream is open.
  source.onopen = () => { loadState(); };
  source.onerror = () => {
    source.close();
    setTimeout(connectSse, 1500);
  };
}
