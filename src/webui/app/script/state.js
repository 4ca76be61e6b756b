const UI_TOKEN = "__TOVREN_UI_TOKEN__";
const LANGUAGES = [
  ["auto", "Auto-detect"], ["en", "English"], ["ar", "Arabic (\u0627\u0644\u0639\u0631\u0628\u064a\u0629)"], ["fr", "French"],
  ["es", "Spanish"], ["de", "German"], ["tr", "Turkish"], ["pt", "Portuguese"], ["hi", "Hindi"], ["ru", "Russian"],
  ["zh", "Chinese"], ["ja", "Japanese"],
];
const PRESET_APPS = ["Voice Memos", "Telegram", "WhatsApp", "Slack", "Discord", "FaceTime", "Zoom", "Microsoft Teams",
  "Google Chrome", "Safari"];
const DEFAULT_SERVER = "https://cloud.tovren.app";

let S = null;
let guestMode = false;
let currentView = "meetings";
let detailTab = "transcript";
let viewingLive = false;
let currentTx = null;
let renameTargetSpk = null;
let notesTimer = null;
let searchTimer = null;
let searchResults = null;
const chatByTx = new Map();
let signInRequested = false;
// Raised by every change of what the detail view shows: a reply asked for before then is for another view.
let detailShows = 0;
// The meeting being opened ({id}) until its record arrives.
let detailLoading = null;
// Requests that must not be sent twice for one meeting while the first is on its way, keyed by meeting id.
const insightsPending = new Set();
const upgradePending = new Set();
const askPending = new Set();

const $ = (id) => document.getElementById(id);
