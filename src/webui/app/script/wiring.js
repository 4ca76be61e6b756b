// ---------- wiring ----------

function on(id, event, fn) { $(id).addEventListener(event, fn); }

function wire() {
  // Sign-in screen.
  // The sign-in controls send one attempt at a time: a second click while the first is on its way would
  // start a second sign-in.
  const browserStart = (path) => sendOnce("browser-sign-in", async () => {
    await api(path, { method: "POST" });
    showNotice("Opened your browser to sign in. Tovren Desktop will connect automatically.", false);
  });
  sendsRequests($("btnBrowser"), () => "browser-sign-in");
  sendsRequests($("btnGoogle"), () => "browser-sign-in");
  for (const id of ["btnEmailSend", "btnEmailVerify", "btnPair", "btnApiKey"]) sendsRequests($(id));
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
  on("btnEmailSend", "click", () => sendFrom($("btnEmailSend"), async () => {
    const email = $("emailCodeEmail").value.trim();
    if (!email) throw new Error("Enter your email address.");
    await api("/local-api/auth/email-start", { method: "POST", body: { email } });
    $("codeRow").classList.remove("hidden");
    showNotice("Sent a 6-digit code to " + email + ".", false);
  }));
  on("btnEmailVerify", "click", () => sendFrom($("btnEmailVerify"), async () => {
    const email = $("emailCodeEmail").value.trim();
    const code = $("emailCode").value.trim();
    if (!email) throw new Error("Enter your email address.");
    if (!code) throw new Error("Enter the 6-digit code.");
    await api("/local-api/auth/email-verify", { method: "POST", body: { email, code } });
    await loadState();
  }));
  // One password sign-in at a time, whichever of its two buttons sent it: a second would make a second session.
  const passwordSignIn = (register) => sendOnce("password-sign-in", async () => {
    const email = $("pwEmail").value.trim();
    const password = $("pwPassword").value;
    if (!email || !password) throw new Error("Enter both email and password.");
    await api("/local-api/auth/password", { method: "POST", body: { email, password, register } });
    await loadState();
  });
  sendsRequests($("btnPwSignIn"), () => "password-sign-in");
  sendsRequests($("btnPwRegister"), () => "password-sign-in");
  on("btnPwSignIn", "click", () => passwordSignIn(false));
  on("btnPwRegister", "click", () => passwordSignIn(true));
  on("pwPassword", "keydown", (ev) => { if (ev.key === "Enter") { ev.preventDefault(); passwordSignIn(false); } });
  on("btnPair", "click", () => sendFrom($("btnPair"), async () => {
    const code = $("pairCode").value.trim();
    if (!code) throw new Error("Enter your 6-character pair code.");
    await api("/local-api/auth/pair", { method: "POST", body: { code } });
    await loadState();
  }));
  on("btnApiKey", "click", () => sendFrom($("btnApiKey"), async () => {
    const apiKey = $("apiKey").value.trim();
    if (!apiKey) throw new Error("Paste your Tovren API key.");
    // The program tries the key with the cloud first; the last attempt's error does not stand meanwhile.
    hideNotice();
    await api("/local-api/auth/apikey", { method: "POST", body: { apiKey } });
    await loadState();
  }));
  on("btnLocal", "click", () => { guestMode = true; signInRequested = false; renderAll(); navigate("settings"); });

  // Sidebar and notice bar.
  const requestSignIn = () => { guestMode = false; signInRequested = true; renderAll(); };
  on("btnSidebarSignIn", "click", requestSignIn);
  document.querySelectorAll("nav button[data-nav]").forEach((b) =>
    b.addEventListener("click", () => navigate(b.getAttribute("data-nav"))));
  on("livePill", "click", openLiveMeetingWorkspace);
  sendsRequests($("orgSelect"));
  on("orgSelect", "change", () => {
    const value = $("orgSelect").value;
    sendFrom($("orgSelect"), async () => {
      // Until the workspace chosen has answered, the list shows none of the one left.
      workspaceSwitching = true;
      renderMeetingsList();
      try {
        await api("/local-api/workspace/switch", { method: "POST", body: { orgId: value === "" ? null : value } });
      } finally {
        workspaceSwitching = false;
      }
      currentTx = null;
      if (currentView === "detail" && !viewingLive) navigate("meetings");
      await loadState();
    });
  });
  on("btnNoticeDismiss", "click", dismissNotice);

  // Meetings view.
  on("searchInput", "input", onSearchInput);
  // The two engine selects save one setting: each shows that it works until the save is answered.
  const saveMeetingMode = (sel) => {
    const meetingMode = sel.value;
    sendOnce("meeting-mode", () => savePatch({ meetingMode }, "meeting-mode"));
  };
  for (const id of ["engineSelect", "modeSelect"]) sendsRequests($(id), () => "meeting-mode");
  on("engineSelect", "change", () => saveMeetingMode($("engineSelect")));
  sendsRequests($("importFile"), () => "import");
  on("importFile", "change", importChosenFile);
  for (const id of ["btnNewMeeting", "btnDetectedRecord", "btnDetectedDismiss", "btnUploadCancel", "btnSyncNow",
    "btnDiscardOffline", "btnTestDictation", "btnAddTerm", "btnCheckLevel", "btnGrantMic", "btnMicSettings",
    "btnAudioSettings", "btnAxSettings", "btnAxReset", "btnSignOut", "btnServerSave"]) sendsRequests($(id));
  sendsRequests($("btnCopyLink"), () => "share:" + effectiveDetailId());
  sendsRequests($("btnRenameSave"), () => "rename:" + effectiveDetailId());
  sendsRequests($("accessSelect"), () => "access:" + effectiveDetailId());
  sendsRequests($("btnDelete"), () => (viewingLive && activeMeeting() ? "meeting-discard" : "delete:" + effectiveDetailId()));
  for (const id of ["btnLivePause", "btnDetailPause"]) sendsRequests($(id), () => "meeting-pause");
  for (const id of ["btnLiveFinish", "btnDetailFinish"]) sendsRequests($(id), () => "meeting-finish");
  // The chips and "Exclude" each save the whole list: one change at a time, each from the list the last made.
  sendsRequests($("btnExclude"), () => "excluded-apps");
  const click = (id, work) => on(id, "click", () => sendFrom($(id), work));

  on("btnNewMeeting", "click", () => {
    if (activeMeeting()) { openLiveMeetingWorkspace(); return; }
    sendFrom($("btnNewMeeting"), async () => { await api("/local-api/meeting/start", { method: "POST", body: {} }); await loadState(); openLiveMeetingWorkspace(); });
  });
  on("btnOpenLive", "click", openLiveMeetingWorkspace);
  on("btnLivePause", "click", pauseMeeting);
  on("btnLiveFinish", "click", finishMeeting);
  click("btnDetectedRecord", async () => { await api("/local-api/meeting/accept-detected", { method: "POST" }); await loadState(); openLiveMeetingWorkspace(); });
  click("btnDetectedDismiss", async () => { await api("/local-api/meeting/snooze", { method: "POST" }); await loadState(); });
  click("btnUploadCancel", async () => { await api("/local-api/meeting/cancel-upload", { method: "POST" }); await loadState(); });
  on("btnSyncNow", "click", () => {
    if (!signedIn()) { requestSignIn(); return; }
    const first = S && Array.isArray(S.pendingSpool) ? S.pendingSpool[0] : null;
    if (!first) return;
    sendFrom($("btnSyncNow"), () => api("/local-api/spool/" + encodeURIComponent(first.sessionId) + "/retry", { method: "POST" }));
  });
  click("btnDiscardOffline", async () => {
    const first = S && Array.isArray(S.pendingSpool) ? S.pendingSpool[0] : null;
    if (!first) return;
    // The program answers the discard in its status message ("Discarded ..."); a refusal is said here.
    await api("/local-api/spool/" + encodeURIComponent(first.sessionId), { method: "DELETE" });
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
  sendsRequests($("exportSelect"), () => "export:" + effectiveDetailId());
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
  on("audioPlayer", "error", onAudioError);
  on("audioPlayer", "playing", () => settleNotice("audio:" + effectiveDetailId()));
  on("btnRenameSave", "click", saveRename);
  on("renameInput", "keydown", (ev) => { if (ev.key === "Enter") { ev.preventDefault(); saveRename(); } });
  on("btnRenameCancel", "click", () => { renameTargetSpk = null; $("renameBar").classList.add("hidden"); });
  on("notesArea", "input", onNotesInput);
  on("notesArea", "blur", () => { const owner = fieldOwners.get("notesArea"); if (owner) flushNotes(owner.key); });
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
  document.querySelectorAll("select[data-cfg]").forEach((sel) => {
    const key = "cfg:" + sel.getAttribute("data-cfg");
    sendsRequests(sel, () => key);
    sel.addEventListener("change", () => {
      const patch = {};
      patch[sel.getAttribute("data-cfg")] = sel.value;
      sendOnce(key, () => savePatch(patch, key));
    });
  });
  click("btnTestDictation", async () => {
    const capturing = !!(S && S.pillState && S.pillState.capturing === true);
    await api("/local-api/dictation/action", { method: "POST", body: { action: capturing ? "commit" : "start_test" } });
  });
  const addTerm = () => {
    const term = $("termInput").value.trim();
    if (!term) return;
    sendFrom($("btnAddTerm"), async () => {
      await api("/local-api/glossary", { method: "POST", body: { term } });
      if ($("termInput").value.trim() === term) $("termInput").value = "";
      await loadState();
    });
  };
  on("btnAddTerm", "click", addTerm);
  on("termInput", "keydown", (ev) => { if (ev.key === "Enter") addTerm(); });
  on("termChips", "click", (ev) => {
    const b = ev.target.closest("button[data-term-id]");
    if (!b) return;
    const id = b.getAttribute("data-term-id");
    sendFrom(b, async () => { await api("/local-api/glossary/" + encodeURIComponent(id), { method: "DELETE" }); await loadState(); });
  });
  on("historyList", "click", (ev) => {
    const k = ev.target.closest("button[data-retry-id], button[data-discard-id]");
    if (k) {
      const retry = k.hasAttribute("data-retry-id");
      const id = k.getAttribute(retry ? "data-retry-id" : "data-discard-id");
      sendFrom(k, async () => {
        try { await api("/local-api/dictation/action", { method: "POST", body: { action: retry ? "retry" : "discard", id } }); }
        catch (e) { showNotice(str(e && e.message) || "That dictation is no longer kept.", true); }
        await loadState();
      });
      return;
    }
    const b = ev.target.closest("button[data-copy-index]");
    if (!b || !S) return;
    const entry = (S.dictationHistory || [])[Number(b.getAttribute("data-copy-index"))];
    if (!entry) return;
    sendFrom(b, async () => {
      try { await api("/local-api/dictation/action", { method: "POST", body: { action: "copy", text: entry.text } }); } catch (e) { return; }
      showNotice("Copied to clipboard.", false);
    });
  });

  // Settings view.
  on("modeSelect", "change", () => saveMeetingMode($("modeSelect")));
  on("detectSelect", "change", () => {
    const mode = $("detectSelect").value;
    savePatch({ callDetectionMode: mode, callDetectionEnabled: mode !== "off" });
  });
  document.querySelectorAll("button.switch[data-switch]").forEach((b) => {
    const key = b.getAttribute("data-switch");
    sendsRequests(b, () => "switch:" + key);
    b.addEventListener("click", () => {
      const patch = {};
      patch[key] = cfg()[key] === false;
      sendFrom(b, () => savePatch(patch, "switch:" + key));
    });
  });
  on("appChips", "click", (ev) => {
    const b = ev.target.closest("button[data-app-index]");
    if (!b || !S) return;
    const { chips, excluded } = appChipList();
    const name = chips[Number(b.getAttribute("data-app-index"))];
    const list = excluded.slice();
    const at = list.findIndex((e) => e.toLowerCase() === name.toLowerCase());
    if (at >= 0) list.splice(at, 1); else list.push(name);
    sendFrom(b, () => savePatch({ excludedApps: list }, "excluded-apps"));
  });
  on("btnExclude", "click", () => {
    const name = $("excludeInput").value.trim();
    if (!name) return;
    const list = appChipList().excluded.slice();
    if (!list.some((e) => e.toLowerCase() === name.toLowerCase())) list.push(name);
    sendFrom($("btnExclude"), async () => {
      $("excludeInput").value = "";
      await savePatch({ excludedApps: list }, "excluded-apps");
    });
  });
  on("excludeInput", "keydown", (ev) => { if (ev.key === "Enter") { ev.preventDefault(); $("btnExclude").click(); } });
  on("micSelect", "change", () => {
    const v = $("micSelect").value;
    savePatch({ preferredMicDevice: v === "" ? null : v });
  });
  click("btnCheckLevel", async () => {
    await api("/local-api/permissions/action", { method: "POST", body: { action: "test_audio_meters" } });
    showNotice("Speak now to check your microphone level.", false);
  });
  click("btnGrantMic", () => permissionAction("request_mic", 700));
  click("btnMicSettings", () => permissionAction("open_mic_settings", 700));
  click("btnAudioSettings", () => permissionAction("open_system_audio_settings", 700));
  click("btnAxSettings", () => permissionAction("open_accessibility_settings", 700));
  click("btnAxReset", async () => {
    await api("/local/permissions/reset-accessibility", { method: "POST" });
    showNotice("Cleared stale Accessibility entry and opened Settings. Toggle Tovren Desktop on.", false);
    setTimeout(loadState, 900);
  });
  click("btnSignOut", async () => {
    try { await api("/local-api/auth/logout", { method: "POST" }); } catch (e) { return; }
    guestMode = false;
    currentTx = null;
    viewingLive = false;
    // The next sign-in lands on the meetings, not on the settings it was left from.
    navigate("meetings");
    await loadState();
  });
  click("btnServerSave", () => saveServerAddress());
  on("serverInput", "input", forgetServerQuestion);
}
