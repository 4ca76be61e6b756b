// ---------- dictation view ----------

function renderDictationView() {
  const c = cfg();
  const label = str(S.hotkeyLabel) || "Right Alt / F24";
  setHtml($("dictationShortcut"), "Press <b>" + esc(label) + "</b> in any app to speak and paste clean text.");
  $("testPad").placeholder = "Click here and hold or tap " + label + " to test voice dictation...";
  setSelect('select[data-cfg="hotkey"]', str(c.hotkey) || "fn_or_right_alt");
  setSelect('select[data-cfg="dictationTapMode"]', str(c.dictationTapMode) || "hold_or_single_tap_latch");
  setSelect('select[data-cfg="dictationLanguage"]', str(c.dictationLanguage) || "auto");
  setSelect('select[data-cfg="dictationStyle"]', str(c.dictationStyle) || "clean");
  const capturing = !!(S.pillState && S.pillState.capturing === true);
  const testBtn = $("btnTestDictation");
  testBtn.textContent = capturing ? "Finish dictation" : "Test dictation";
  testBtn.classList.toggle("danger", capturing);

  const glossary = Array.isArray(S.glossary) ? S.glossary : [];
  setHtml($("termChips"), glossary.length
    ? glossary.filter((g) => g && typeof g === "object").map((g) => '<span class="chip"><span dir="auto">' + esc(g.term) +
      '</span> <button class="plain small" style="padding:0 4px" data-term-id="' + esc(g.id) + '" data-send-key="term-remove:' + esc(g.id) + '" title="Remove">\u00d7</button></span>').join("")
    : (str(S.workspaceLoadError) ? '<span class="muted">Your vocabulary could not be loaded. Trying again automatically.</span>'
      : '<span class="muted">No custom terms added yet.</span>'));

  const history = Array.isArray(S.dictationHistory) ? S.dictationHistory : [];
  // Dictations whose text never arrived keep their audio: they head the list, to be sent again or dropped.
  const kept = (Array.isArray(S.dictationRetries) ? S.dictationRetries : []).filter((k) => k && typeof k === "object");
  const keptHtml = kept.map((k) => '<div class="hist kept"><div class="grow"><div class="txt">' +
      (k.sending === true ? "Sending again..." : "Not delivered" + (str(k.reason) ? " \u00b7 " + esc(k.reason) : "")) +
      '</div><div class="when">' + esc(fmtDateFull(k.createdAt)) + " \u00b7 " + esc(Number(k.audioSeconds || 0).toFixed(1)) + ' s of audio</div></div>' +
      (k.sending === true ? "" : '<button class="small primary" data-retry-id="' + esc(k.id) + '" data-send-key="retry:' + esc(k.id) + '">Retry</button>' +
        '<button class="small" data-discard-id="' + esc(k.id) + '" data-send-key="discard:' + esc(k.id) + '">Discard</button>') + '</div>').join("");
  setHtml($("historyList"), keptHtml + (history.length
    ? history.map((h, i) => '<div class="hist"><div class="grow"><div class="txt selectable" dir="auto">' + esc(h.text) +
      '</div><div class="when">' + esc(fmtDateFull(h.createdAt)) + (str(h.targetApp) ? " \u00b7 " + esc(h.targetApp) : "") +
      '</div></div><button class="small" data-copy-index="' + i + '" data-send-key="copy:' + i + '">Copy</button></div>').join("")
    : (kept.length ? "" : '<div class="hist"><span class="muted">No dictations yet. Press ' + esc(label) + ' in any app to start speaking.</span></div>')));
}

function setSelect(selector, value) {
  const el = document.querySelector(selector);
  if (el && document.activeElement !== el) el.value = value;
}

function onDictationEvent(payload) {
  const pad = $("testPad");
  if (payload && str(payload.text) !== "" && (payload.sandboxOnly === true || (document.activeElement === pad && payload.pasted === false))) {
    const old = pad.value.replace(/\s+$/, "");
    pad.value = old === "" ? payload.text : old + " " + payload.text;
  }
  loadState();
}
