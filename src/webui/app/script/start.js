// ---------- start ----------

const languageSelect = $("languageSelect");
for (const [value, label] of LANGUAGES) languageSelect.appendChild(new Option(label, value));
wire();
navigate("meetings");
loadState();
connectSse();
