// ---------- wiring ----------

function on(id, event, fn) { $(id).addEventListener(event, fn); }

function wire() {
  // Sign-in screen.
  const browserStart = async (path) => {
    try {
      await api(path, { method: "POST" });
      showNotice("Opened your browser to sign in. Tovren Desktop will connect automatically.", false);
    } catch (e) { errorNotice(e); }
  };
  on("btnBrowser", "click", () => browserStart("/local-api/auth/browser-start"));
  on("btnGoogle", "click", () => browserStart("/local-api/auth/google-start"));
  on("drawerToggle", "click", () => {
    const open = $("drawer").classList.toggle("hidden") === false;
    $("drawerSign").textContent = open ? "-" : "+";
  });
  document.querySelectorAll(".tabs button[data-tab]").forEach((b) => b.addEventListener("click", () => {
    const tab = b.getAttribute("data-tab");
    document.querySelectorAll(".tabs button[data-tab]").forEach((x) => x.classList.toggle("active", x === b));
    document.querySelectorAll(".pane[data-pane]").forEach((p) => p.classList.toggle("hidden", p.getAttribute("data-pane") !== tab));
  }));
  on("btnEmailSend", "click", async () => {
    const email = $("emailCodeEmail").value.trim();
    if (!email) { showNotice("Enter your email address.", true); return; }
    try {
      await api("/local-api/auth/email-start", { method: "POST", body: { email } });
      $("codeRow").classList.remove("hidden");
      showNotice("Sent a 6-digit code to " + email + ".", false);
    } catch (e) { errorNotice(e); }
  });
  on("btnEmailVerify", "click", async () => {
    const email = $("emailCodeEmail").value.trim();
    const code = $("emailCode").value.trim();
    if (!email) { showNotice("Enter your email address.", true); return; }
    if (!code) { showNotice("Enter the 6-digit code.", true); return; }
    try { await api("/local-api/auth/email-verify", { method: "POST", body: { email, code } }); await loadState(); } catch (e) { errorNotice(e); }
  });
  const passwordSignIn = async (register) => {
    const email = $("pwEmail").value.trim();
    const password = $("pwPassword").value;
    if (!email || !password) { showNotice("Enter both email and password.", true); return; }
    try { await api("/local-api/auth/password", { method: "POST", body: { email, password, register } }); await loadState(); } catch (e) { errorNotice(e); }
  };
  on("btnPwSignIn", "click", () => passwordSignIn(false));
  on("btnPwRegister", "click", () => passwordSignIn(true));
  on("btnPair", "click", async () => {
    const code = $("pairCode").value.trim();
    if (!code) { showNotice("Enter your 6-character pair code.", true); return; }
    try { await api("/local-api/auth/pair", { method: "POST", body: { code } }); await loadState(); } catch (e) { errorNotice(e); }
  });
  on("btnApiKey", "click", async () => {
    const apiKey = $("apiKey").value.trim();
    if (!apiKey) { showNotice("Paste your Tovren API key.", true); return; }
    // The program tries the key with the cloud first; the last attempt's error does not stand meanwhile.
    $("welcomeNotice").classList.add("hidden");
    $("noticeBar").classList.add("hidden");
    try { await api("/local-api/auth/apikey", { method: "POST", body: { apiKey } }); await loadState(); } catch (e) { errorNotice(e); }
  });
  on("btnLocal", "click", () => { guestMode = true; signInRequested = false; renderAll(); navigate("settings"); });

  // Sidebar and notice bar.
  const requestSignIn = () => { guestMode = false; signInRequested = true; renderAll(); };
  on("btnSidebarSignIn", "click", requestSignIn);
  document.querySelectorAll("nav button[data-nav]").forEach((b) =>
    b.addEventListener("click", () => navigate(b.getAttribute("data-nav"))));
  on("livePill", "click", openLiveMeetingWorkspace);
  on("orgSelect", "change", async () => {
    const value = $("orgSelect").value;
    try {
      await api("/local-api/workspace/switch", { method: "POST", body: { orgId: value === "" ? null : value } });
      currentTx = null;
      if (currentView === "detail" && !viewingLive) navigate("meetings");
      await loadState();
    } catch (e) { errorNotice(e); }
  });
  on("btnNoticeDismiss", "click", () => {
    $("noticeBar").classList.add("hidden");
    api("/local-api/dismiss-banner-msg", { method: "POST" }).catch(() => { });
  });

  // Meetings view.
  on("searchInput", "input", onSearchInput);
  on("engineSelect", "change", () => savePatch({ meetingMode: $("engineSelect").value }));
  on("importFile", "change", importChosenFile);
  on("btnNewMeeting", "click", async () => {
    if (activeMeeting()) { openLiveMeetingWorkspace(); return; }
    try { await api("/local-api/meeting/start", { method: "POST", body: {} }); await loadState(); openLiveMeetingWorkspace(); } catch (e) { errorNotice(e); }
  });
  on("btnOpenLive", "click", openLiveMeetingWorkspace);
  on("btnLivePause", "click", pauseMeeting);
  on("btnLiveFinish", "click", finishMeeting);
  on("btnDetectedRecord", "click", async () => {
    try { await api("/local-api/meeting/accept-detected", { method: "POST" }); await loadState(); openLiveMeetingWorkspace(); } catch (e) { errorNotice(e); }
  });
  on("btnDetectedDismiss", "click", async () => {
    try { await api("/local-api/meeting/snooze", { method: "POST" }); await loadState(); } catch (e) { errorNotice(e); }
  });
  on("btnUploadCancel", "click", async () => {
    try { await api("/local-api/meeting/cancel-upload", { method: "POST" }); await loadState(); } catch (e) { errorNotice(e); }
  });
  on("btnSyncNow", "click", async () => {
    if (!signedIn()) { requestSignIn(); return; }
    const first = S && Array.isArray(S.pendingSpool) ? S.pendingSpool[0] : null;
    if (!first) return;
    try { await api("/local-api/spool/" + encodeURIComponent(first.sessionId) + "/retry", { method: "POST" }); } catch (e) { errorNotice(e); }
  });
  on("btnDiscardOffline", "click", async () => {
    const first = S && Array.isArray(S.pendingSpool) ? S.pendingSpool[0] : null;
    if (!first) return;
    try { await api("/local-api/spool/" + encodeURIComponent(first.sessionId), { method: "DELETE" }); } catch (e) { return; }
    await loadState();
  });
  on("meetingsList", "click", (ev) => {
    const row = ev.target.closest("[data-open]");
    if (row) openCompletedMeeting(row.getAttribute("data-open"));
  });

  // Detail workspace.
  on("btnAllMeetings", "click", () => navigate("meetings"));
  on("titleInput", "blur", saveTitle);
  on("titleInput", "input", () => { $("titleInput").dataset.fallback = ""; });
  on("titleInput", "keydown", (ev) => { if (ev.key === "Enter") $("titleInput").blur(); });
  on("accessSelect", "change", changeAccess);
  on("btnCopyLink", "click", copyShareLink);
  on("exportSelect", "change", () => {
    const format = $("exportSelect").value;
    $("exportSelect").value = "";
    const id = effectiveDetailId();
    if (!format || !id) return;
    exportTranscript(id, format);
  });
  on("btnDelete", "click", deleteOrDiscard);
  on("btnUpgradeTop", "click", upgradeUltimate);
  on("btnUpgradeStrip", "click", upgradeUltimate);
  on("btnDetailPause", "click", pauseMeeting);
  on("btnDetailFinish", "click", finishMeeting);
  document.querySelectorAll(".dtabs button[data-dtab]").forEach((b) =>
    b.addEventListener("click", () => showDetailTab(b.getAttribute("data-dtab"))));
  on("turns", "click", (ev) => {
    const spk = ev.target.closest("[data-spk]");
    if (spk) { openRename(spk.getAttribute("data-spk")); return; }
    const seek = ev.target.closest("[data-seek]");
    const player = $("audioPlayer");
    if (seek && player.getAttribute("src")) {
      player.currentTime = Number(seek.getAttribute("data-seek")) || 0;
      player.play().catch(() => { });
    }
  });
  on("btnRenameSave", "click", saveRename);
  on("btnRenameCancel", "click", () => { renameTargetSpk = null; $("renameBar").classList.add("hidden"); });
  on("notesArea", "input", onNotesInput);
  on("paneSummary", "click", (ev) => {
    const b = ev.target.closest("button[data-insights]");
    if (b) generateInsights(b);
  });
  on("paneSummary", "change", (ev) => {
    const box = ev.target.closest("input[data-action-id]");
    if (box) toggleActionItem(box.getAttribute("data-action-id"), box.checked);
  });
  on("btnAsk", "click", askQuestion);
  on("askInput", "keydown", (ev) => { if (ev.key === "Enter" && !ev.shiftKey) { ev.preventDefault(); askQuestion(); } });
  document.querySelectorAll(".right-col [data-prompt]").forEach((b) => b.addEventListener("click", () => {
    $("askInput").value = b.getAttribute("data-prompt");
    askQuestion();
  }));

  // Dictation view.
  document.querySelectorAll("select[data-cfg]").forEach((sel) => sel.addEventListener("change", () => {
    const patch = {};
    patch[sel.getAttribute("data-cfg")] = sel.value;
    savePatch(patch);
  }));
  on("btnTestDictation", "click", async () => {
    const capturing = !!(S && S.pillState && S.pillState.capturing === true);
    try { await api("/local-api/dictation/action", { method: "POST", body: { action: capturing ? "commit" : "start_test" } }); } catch (e) { errorNotice(e); }
  });
  const addTerm = async () => {
    const term = $("termInput").value.trim();
    if (!term) return;
    try { await api("/local-api/glossary", { method: "POST", body: { term } }); $("termInput").value = ""; await loadState(); } catch (e) { errorNotice(e); }
  };
  on("btnAddTerm", "click", addTerm);
  on("termInput", "keydown", (ev) => { if (ev.key === "Enter") addTerm(); });
  on("termChips", "click", async (ev) => {
    const b = ev.target.closest("button[data-term-id]");
    if (!b) return;
    try { await api("/local-api/glossary/" + encodeURIComponent(b.getAttribute("data-term-id")), { method: "DELETE" }); await loadState(); } catch (e) { errorNotice(e); }
  });
  on("historyList", "click", async (ev) => {
    const b = ev.target.closest("button[data-copy-index]");
    if (!b || !S) return;
    const entry = (S.dictationHistory || [])[Number(b.getAttribute("data-copy-index"))];
    if (!entry) return;
    try { await api("/local-api/dictation/action", { method: "POST", body: { action: "copy", text: entry.text } }); } catch (e) { return; }
    showNotice("Copied to clipboard.", false);
  });

  // Settings view.
  on("modeSelect", "change", () => savePatch({ meetingMode: $("modeSelect").value }));
  on("detectSelect", "change", () => {
    const mode = $("detectSelect").value;
    savePatch({ callDetectionMode: mode, callDetectionEnabled: mode !== "off" });
  });
  document.querySelectorAll("button.switch[data-switch]").forEach((b) => b.addEventListener("click", () => {
    const key = b.getAttribute("data-switch");
    const patch = {};
    patch[key] = cfg()[key] === false;
    savePatch(patch);
  }));
  on("appChips", "click", (ev) => {
    const b = ev.target.closest("button[data-app-index]");
    if (!b || !S) return;
    const { chips, excluded } = appChipList();
    const name = chips[Number(b.getAttribute("data-app-index"))];
    const list = excluded.slice();
    const at = list.findIndex((e) => e.toLowerCase() === name.toLowerCase());
    if (at >= 0) list.splice(at, 1); else list.push(name);
    savePatch({ excludedApps: list });
  });
  on("btnExclude", "click", () => {
    const name = $("excludeInput").value.trim();
    if (!name) return;
    const list = appChipList().excluded.slice();
    if (!list.some((e) => e.toLowerCase() === name.toLowerCase())) list.push(name);
    $("excludeInput").value = "";
    savePatch({ excludedApps: list });
  });
  on("micSelect", "change", () => {
    const v = $("micSelect").value;
    savePatch({ preferredMicDevice: v === "" ? null : v });
  });
  on("btnCheckLevel", "click", async () => {
    try {
      await api("/local-api/permissions/action", { method: "POST", body: { action: "test_audio_meters" } });
      showNotice("Speak now to check your microphone level.", false);
    } catch (e) { errorNotice(e); }
  });
  on("btnGrantMic", "click", () => permissionAction("request_mic", 700));
  on("btnMicSettings", "click", () => permissionAction("open_mic_settings", 700));
  on("btnAudioSettings", "click", () => permissionAction("open_system_audio_settings", 700));
  on("btnAxSettings", "click", () => permissionAction("open_accessibility_settings", 700));
  on("btnAxReset", "click", async () => {
    try {
      await api("/local/permissions/reset-accessibility", { method: "POST" });
      showNotice("Cleared stale Accessibility entry and opened Settings. Toggle Tovren Desktop on.", false);
      setTimeout(loadState, 900);
    } catch (e) { errorNotice(e); }
  });
  on("btnSignOut", "click", async () => {
    try { await api("/local-api/auth/logout", { method: "POST" }); } catch (e) { return; }
    guestMode = false;
    currentTx = null;
    viewingLive = false;
    await loadState();
  });
  on("btnServerSave", "click", () => savePatch({ serverUrl: $("serverInput").value }));
}
