// The panel's view: draws the layout the simulated panel sends, follows its state and wire log,
// and sends the person's clicks and values back as actions. The screen is drawn as each state
// comes; log rows, the scroll and the fitting of numbers wait for the next animation frame, so
// that a busy wire costs one layout a frame, not one a line.
'use strict';

const LOG_KEEP = 2000; // lines the log holds before the oldest go
const LOG_TEXT_SHOWN = 240; // characters of one log line shown; a longer one is cut and its length told
const FRAME_PX = 10; // the screen's frame, each side (as in view.css)
const NARROW = '(max-width: 900px)'; // as in view.css: the panel over the log
const SCALE_LEAST = 0.2;
const SCALE_MOST = 4;
const FIT_LEAST = 0.3; // a number is drawn no smaller than this share of its size; past it, it is marked cut
const CLICK_PATIENCE_MS = 5000; // a click with no word of it by then is marked not delivered
const FAILED_SHOWN_MS = 4000;
const FRAME_LATEST_MS = 250; // a hidden tab gets no animation frames: a timer stands in
const CONNECT_GRACE_MS = 1500;
// A slider's range when its min or max is not given (the simulator's layouts take the same).
const SLIDER_MIN = 0;
const SLIDER_MAX = 100;
const WHOLE_MIN = -2147483648;
const WHOLE_MAX = 2147483647;
const WHO = {
  host: 'host → panel',
  panel: 'panel → host',
  stdout: 'host stdout',
  stderr: 'host stderr',
  sim: 'sim',
};

const view = {
  layout: null, // pages and objects, from the hello event
  state: null, // the last state drawn
  drawnPage: null, // the page whose objects stand on the screen; null after a hello
  elements: new Map(), // object name -> the element showing it
  scale: 1,
  zoom: 'fit',
  rows: [], // log lines for the next frame
  held: [], // log lines that came while the log is paused
  heldDropped: 0,
  paused: false,
  follow: true, // the log keeps its newest line in sight
  unfit: new Set(), // number entries whose text changed since the last frame
  frame: 0,
  frameTimer: 0,
  waiting: [], // actions on their way: { line, element, timer }
  goneSince: 0, // when the link to the simulator went, 0 while it is there
};

function $(id) {
  return document.getElementById(id);
}

// Asks the panel to do something over the link (link.js); what comes of it shows in the state
// and the log, and the promise tells whether it was done ({ done, text }).
async function act(params) {
  const answer = await linkAct(params);
  if (!answer.done && !answer.logged) addLog([{ time: Date.now(), who: 'sim', text: 'refused: ' + answer.text }]);
  return answer;
}

function place(element, object) {
  element.style.setProperty('--x', object.x);
  element.style.setProperty('--y', object.y);
  element.style.setProperty('--w', object.width);
  element.style.setProperty('--h', object.height);
}

// ---- one frame's work

function schedule() {
  if (view.frame) return;
  view.frame = requestAnimationFrame(frame);
  view.frameTimer = setTimeout(frame, FRAME_LATEST_MS);
}

function frame() {
  cancelAnimationFrame(view.frame);
  clearTimeout(view.frameTimer);
  view.frame = 0;
  fitNumbers();
  if (view.rows.length) appendRows();
}

// ---- the screen and its scale

function fitScreen() {
  if (!view.layout) return;
  const { width, height } = view.layout;
  let scale = Number(view.zoom);
  if (view.zoom === 'fit') {
    // The panel's side less what stands under the screen; in a narrow window the page scrolls
    // down to the controls, and the screen alone fits the window's height.
    const side = $('panel-side');
    let under = 0;
    for (const id of ['controls', 'status']) {
      const style = getComputedStyle($(id));
      under += $(id).offsetHeight + parseFloat(style.marginTop) + parseFloat(style.marginBottom);
    }
    const across = (side.clientWidth - 2 * FRAME_PX) / width;
    const room = matchMedia(NARROW).matches ? innerHeight - side.offsetTop - FRAME_PX : side.clientHeight - under;
    const down = (room - 2 * FRAME_PX) / height;
    scale = Math.min(SCALE_MOST, Math.max(SCALE_LEAST, Math.floor(Math.min(across, down) * 100) / 100));
  }
  view.scale = scale;
  const screen = $('screen');
  screen.style.setProperty('--scale', scale);
  screen.style.width = width * scale + 'px';
  screen.style.height = height * scale + 'px';
  for (const entry of view.elements.values()) if (entry.fits) view.unfit.add(entry);
  schedule();
}

// A number wider than its box is drawn smaller until it fits, and marked cut past FIT_LEAST.
function fitNumbers() {
  const entries = [...view.unfit].filter((entry) => entry.shown.isConnected && !entry.outer.hidden);
  view.unfit.clear();
  for (const entry of entries) entry.shown.style.removeProperty('--fit');
  const sizes = entries.map((entry) => [entry.label.scrollWidth, entry.label.clientWidth]);
  entries.forEach((entry, i) => {
    const [needs, room] = sizes[i];
    const fit = needs > room && needs > 0 ? (room / needs) * 0.97 : 1;
    if (fit < 1) entry.shown.style.setProperty('--fit', Math.max(fit, FIT_LEAST));
    if (fit < FIT_LEAST) {
      entry.shown.dataset.cut = '1';
      entry.shown.title = `${entry.label.textContent} (too wide for its box: cut)`;
    } else if (entry.shown.dataset.cut) {
      delete entry.shown.dataset.cut;
      entry.shown.removeAttribute('title');
    }
  });
}

function labelled(element) {
  const label = document.createElement('span');
  label.className = 'label';
  element.append(label);
  return label;
}

function sliderBounds(entry) {
  const props = (view.state?.objects[entry.object.name] || {}).properties || {};
  const whole = (text, otherwise) => (/^-?\d+$/.test(text ?? '') ? Number(text) : otherwise);
  return { min: whole(props.min, SLIDER_MIN), max: whole(props.max, SLIDER_MAX) };
}

// Why a value typed for a slider cannot be sent, or '' when it can.
function sliderRefusal(entry, field) {
  const text = field.value.trim();
  if (field.validity.badInput || text === '') return 'not a number';
  if (!/^-?\d+$/.test(text)) return `${text} is not a whole number`;
  const value = Number(text);
  const { min, max } = sliderBounds(entry);
  if (value < min) return `${value} is below the minimum ${min}`;
  if (value > max) return `${value} is above the maximum ${max}`;
  if (value < WHOLE_MIN || value > WHOLE_MAX) return `${value} is too large`;
  return '';
}

function makeSlider(object, entry) {
  entry.outer = document.createElement('div');
  entry.outer.className = 'slider';
  entry.shown = document.createElement('div');
  const inputs = document.createElement('div');
  inputs.className = 'inputs';
  const range = document.createElement('input');
  range.type = 'range';
  range.step = '1';
  range.dataset.range = object.name;
  range.title = 'Moving it sends the value to the host';
  // Named by its object, so that a screen reader tells two sliders (and a slider from its field)
  // apart; the tooltip stays its description.
  range.setAttribute('aria-label', `${object.name} slider`);
  const field = document.createElement('input');
  field.type = 'number';
  field.step = '1';
  field.dataset.field = object.name;
  field.title = 'A whole number within the slider\'s range; Enter sends it';
  field.setAttribute('aria-label', `${object.name} value`);
  const why = document.createElement('span');
  why.className = 'why';
  why.hidden = true;
  why.dataset.why = object.name;
  const tell = (refusal) => {
    why.textContent = refusal;
    why.hidden = !refusal;
    field.setAttribute('aria-invalid', refusal ? 'true' : 'false');
  };
  const send = (value, from) =>
    deliver({ do: 'value', object: object.name, value }, from, `E+${object.name}.value=${value}`);
  range.addEventListener('change', () => {
    tell('');
    send(String(Number(range.value)), range);
  });
  field.addEventListener('input', () => tell(field.value === '' ? '' : sliderRefusal(entry, field)));
  field.addEventListener('change', () => {
    const refusal = sliderRefusal(entry, field);
    tell(refusal);
    if (!refusal) send(String(Number(field.value)), field);
  });
  inputs.append(range, field);
  entry.outer.append(entry.shown, inputs, why);
  entry.range = range;
  entry.field = field;
}

function makeObject(object) {
  const entry = { object, shown: null, outer: null, label: null, fits: false };
  if (object.kind === 'button') {
    entry.shown = entry.outer = document.createElement('button');
    entry.shown.type = 'button';
    entry.shown.addEventListener('click', () =>
      deliver({ do: 'click', object: object.name }, entry.shown, `E+${object.name}.clicked=1`));
  } else if (object.kind === 'slider') {
    makeSlider(object, entry);
  } else {
    entry.shown = entry.outer = document.createElement('div');
  }
  const kind = object.kind === 'slider' ? 'number' : object.kind;
  entry.shown.classList.add('obj', kind);
  entry.shown.dataset.object = object.name;
  entry.shown.dataset.kind = object.kind;
  if (object.kind !== 'picture') entry.label = labelled(entry.shown);
  entry.fits = kind === 'number';
  place(entry.outer, object);
  return entry;
}

// Asks the simulator why a picture did not load, and shows its answer (too large, not there).
async function explainPicture(shown, name, source) {
  try {
    const response = await fetch(source);
    if (response.ok || shown.dataset.value !== name) return;
    shown.dataset.problem = (await response.text()).trim().slice(0, 80) || `status ${response.status}`;
    shown.title = `${name}: ${shown.dataset.problem}`;
  } catch {
    // The simulator is gone; the overlay says so.
  }
}

function drawPicture(entry, name) {
  const { shown } = entry;
  if (shown.dataset.value === name && shown.childNodes.length) return;
  shown.dataset.value = name;
  shown.replaceChildren();
  shown.classList.remove('drawn');
  delete shown.dataset.problem;
  shown.title = name;
  // The picture from --images when it is there; else a placeholder that names it.
  if (view.layout.images && name) {
    const image = document.createElement('img');
    image.alt = name;
    image.addEventListener('load', () => shown.classList.add('drawn'));
    image.src = linkAddress('/images/' + name.split('/').map(encodeURIComponent).join('/'));
    image.addEventListener('error', () => {
      image.remove();
      explainPicture(shown, name, image.src);
    });
    shown.append(image);
  }
  const caption = document.createElement('span');
  caption.className = 'caption';
  caption.textContent = name;
  shown.append(caption);
}

function drawObject(entry, state) {
  const { object, shown, outer } = entry;
  const held = state.objects[object.name] || { properties: {}, shows: '' };
  // An object set visible=0 is neither drawn nor clicked.
  const hidden = held.properties.visible === '0';
  if (outer.hidden !== hidden) {
    outer.hidden = hidden;
    if (!hidden && entry.fits) view.unfit.add(entry);
  }
  if (object.kind === 'picture') {
    drawPicture(entry, held.shows);
    return;
  }
  if (entry.label.textContent !== held.shows) {
    entry.label.textContent = held.shows;
    // A button is named by what it shows and by its object, which may show the same text as another.
    if (object.kind === 'button')
      shown.setAttribute('aria-label', held.shows && held.shows !== object.name ? `${held.shows} (${object.name})` : object.name);
    if (entry.fits) view.unfit.add(entry);
    else shown.title = held.shows.length > 20 ? held.shows : '';
  }
  if (object.kind === 'slider') {
    const { min, max } = sliderBounds(entry);
    const { range, field } = entry;
    range.min = field.min = min;
    range.max = field.max = max;
    if (document.activeElement !== range) range.value = held.shows;
    if (document.activeElement !== field && field.getAttribute('aria-invalid') !== 'true') field.value = held.shows;
  }
}

function drawScreen(state) {
  const screen = $('screen');
  if (view.drawnPage === null) {
    // A hello came: a new layout, and the whole log follows.
    view.rows = [];
    view.held = [];
    view.heldDropped = 0;
    fitScreen();
  }
  if (view.drawnPage !== state.page) {
    // Focus on the screen stays on the screen: on the same object if the new page has it, else
    // on its first control, else on the screen itself, never lost to the body.
    const focused = screen.contains(document.activeElement) ? document.activeElement : null;
    const focusedAs = focused && (focused.dataset.range ? 'range' : focused.dataset.field ? 'field' : 'shown');
    const focusedName = focused && (focused.dataset.object || focused.dataset.range || focused.dataset.field);
    view.drawnPage = state.page;
    view.elements.clear();
    view.unfit.clear();
    screen.replaceChildren();
    // Only the visible page's objects are drawn: those of hidden pages cannot be clicked.
    const page = view.layout.pages.find((p) => p.name === state.page);
    if (page) {
      for (const object of page.objects) {
        const entry = makeObject(object);
        view.elements.set(object.name, entry);
        screen.append(entry.outer);
      }
    } else {
      const none = document.createElement('div');
      none.className = 'none';
      none.textContent = 'no page is visible';
      screen.append(none);
    }
    screen.dataset.page = state.page;
    screen.setAttribute('aria-label', state.page ? `The panel's screen, page ${state.page}` : "The panel's screen");
    for (const entry of view.elements.values()) drawObject(entry, state);
    if (focused) {
      const same = view.elements.get(focusedName);
      const controls = [...screen.querySelectorAll('button, input')].filter((e) => !e.closest('[hidden]'));
      (same?.[focusedAs] && !same.outer.hidden ? same[focusedAs] : controls[0] || screen).focus();
    }
  } else {
    for (const entry of view.elements.values()) drawObject(entry, state);
  }
  if (view.unfit.size) schedule();
}

// ---- the controls, the status line and the overlay

function drawControls(state) {
  const link = view.layout.link;
  $('unplug').disabled = !link || state.unplugged;
  $('replug').disabled = !link || state.plugged;
  const why = link ? '' : ' (needs panel_sim --link PATH)';
  $('unplug').title = `Pulls the cable: ${state.device} goes away and the host's port fails${why}`;
  $('replug').title = `Puts a new pty under ${state.device}; the host has to open it again${why}`;
  $('acks').checked = state.acks;
  $('replies').checked = state.replies;
  $('acks').disabled = $('replies').disabled = false;
  $('status').dataset.plugged = state.plugged ? '1' : '0';
  drawStatus();
}

function timeOf(ms) {
  const t = new Date(ms);
  const two = (n) => String(n).padStart(2, '0');
  return `${two(t.getHours())}:${two(t.getMinutes())}:${two(t.getSeconds())}.${String(t.getMilliseconds()).padStart(3, '0')}`;
}

// What stands between the person and the panel, most serious first; null when nothing does.
function obstacle(state) {
  if (view.goneSince) {
    const since = timeOf(view.goneSince).slice(0, 8);
    // The link may say more: refused (too many pages, say) or lost and connecting again.
    const link = $('connection').dataset.link;
    if (link === 'refused')
      return { why: 'refused', title: 'The simulator refused this page', text: `${$('connection').textContent} (since ${since})` };
    if (link === 'lost')
      return { why: 'lost', title: 'The link to the simulator is lost', text: `Connecting again (no word since ${since})…` };
    return {
      why: 'gone',
      title: 'The simulator is gone',
      text: `No word from panel_sim since ${since}; the page reconnects when it is back.`,
    };
  }
  if (!state) return null;
  if (state.unplugged)
    return { why: 'unplugged', title: 'Unplugged', text: `${state.device} is gone: the host's port has failed. Replug puts it back.` };
  if (!state.plugged)
    return { why: 'closed', title: 'The port is closed', text: `The panel's end of ${state.device} is closed.` };
  if (state.host.startsWith('exited'))
    return { why: 'host-ended', title: 'The host has ended', text: `The host program ${state.host}; the panel keeps what it was set to.` };
  return null;
}

function drawStatus() {
  const state = view.state;
  const status = $('status');
  if (view.goneSince) {
    const refused = $('connection').dataset.link === 'refused';
    status.textContent = `${refused ? 'refused by the simulator' : 'simulator gone'} since ${timeOf(view.goneSince).slice(0, 8)}` +
      (state ? ` · last seen: device ${state.device}, host ${state.host}` : '');
    status.dataset.gone = '1';
  } else if (state) {
    status.textContent =
      `device ${state.device}: ${state.unplugged ? 'unplugged' : state.plugged ? 'plugged in' : 'closed'}` +
      ` · host ${state.host} · layout ${view.layout.source}`;
    delete status.dataset.gone;
  }
  const shown = obstacle(state);
  const overlay = $('overlay');
  overlay.hidden = !shown;
  if (shown) {
    overlay.dataset.why = shown.why;
    $('overlay-title').textContent = shown.title;
    $('overlay-text').textContent = shown.text;
  }
  if (view.goneSince) for (const id of ['unplug', 'replug', 'acks', 'replies']) $(id).disabled = true;
}

// The connection element tells whether the simulator is there; the status follows it.
function watchConnection() {
  const connection = $('connection');
  let wasLive = false;
  const changed = (waited) => {
    const live = connection.dataset.connected === '1';
    wasLive ||= live;
    // The first connection is given a moment before the page calls the simulator gone.
    if (live) view.goneSince = 0;
    else if (!view.goneSince && (wasLive || waited === true)) view.goneSince = Date.now();
    drawStatus();
  };
  new MutationObserver(() => changed(false)).observe(connection, {
    attributes: true,
    attributeFilter: ['data-connected', 'data-link'],
  });
  setTimeout(() => changed(true), CONNECT_GRACE_MS);
}

// ---- actions on their way

// Sends an action whose event line shows in the log when the panel sends it, and marks the
// element pending until then; not delivered when the simulator says so or nothing comes.
function deliver(params, element, line) {
  const entry = { line, element, timer: 0 };
  entry.timer = setTimeout(() => settle(entry, 'no word from the simulator'), CLICK_PATIENCE_MS);
  view.waiting.push(entry);
  clearTimeout(element.failedTimer);
  element.dataset.delivery = 'pending';
  // The answer, where the link gives one, says whether the simulator carried the action out.
  Promise.resolve(act(params)).then((answer) => {
    if (answer && answer.done === false) settle(entry, answer.text || 'not sent');
  });
}

// Says a mark in the live region, for those who do not see it.
function announce(text) {
  $('announce').textContent = text;
}

function settle(entry, failure) {
  const at = view.waiting.indexOf(entry);
  if (at < 0) return;
  view.waiting.splice(at, 1);
  clearTimeout(entry.timer);
  const { element } = entry;
  if (failure) {
    element.dataset.delivery = 'failed';
    element.dataset.failure = failure;
    const object = element.dataset.object || element.dataset.range || element.dataset.field;
    announce(`${object}: not delivered, ${failure}`);
    element.failedTimer = setTimeout(() => {
      delete element.dataset.delivery;
      delete element.dataset.failure;
    }, FAILED_SHOWN_MS);
  } else if (!view.waiting.some((other) => other.element === element)) {
    delete element.dataset.delivery;
    delete element.dataset.failure;
  }
}

// A log line may tell what came of an action: sent to the host, or not.
function noteDelivery(line) {
  if (!view.waiting.length) return;
  if (line.who === 'panel') {
    const entry = view.waiting.find((w) => w.line === line.text);
    if (entry) settle(entry, '');
  } else if (line.who === 'sim') {
    const entry = view.waiting.find((w) => line.text.startsWith('not sent') && line.text.endsWith(': ' + w.line));
    if (entry) settle(entry, line.text.slice(0, line.text.length - entry.line.length - 2));
  }
}

// ---- the wire log

// Lines that tell of something wrong stand out: negative answers, errors, failures.
function flagOf(line) {
  const text = line.text;
  if (line.who === 'panel') return /^(C-|Q-|C\?)/.test(text) ? 'negative' : '';
  if (line.who === 'stderr') return 'error';
  if (line.who === 'stdout') return /^(Error|Warning)\b/.test(text) ? 'error' : '';
  if (line.who === 'sim') return /^(FAILED|not sent|refused|cannot|unknown)/.test(text) ? 'error' : '';
  return '';
}

function makeRow(line) {
  const row = document.createElement('div');
  row.className = 'log-line';
  row.dataset.who = line.who;
  const flag = flagOf(line);
  if (flag) row.dataset.flag = flag;
  const time = document.createElement('span');
  time.className = 'time';
  const shown = timeOf(line.time);
  const ms = document.createElement('span');
  ms.className = 'ms';
  ms.textContent = shown.slice(8);
  time.append(shown.slice(0, 8), ms);
  const who = document.createElement('span');
  who.className = 'who';
  who.textContent = WHO[line.who] || line.who;
  const body = document.createElement('span');
  body.className = 'body';
  const text = document.createElement('span');
  text.className = 'text';
  body.append(text);
  row.append(time, who, body);
  if (line.text.length > LOG_TEXT_SHOWN) {
    text.textContent = line.text.slice(0, LOG_TEXT_SHOWN);
    const cut = document.createElement('span');
    cut.className = 'cut';
    cut.textContent = `… cut: ${line.text.length} characters in all`;
    body.append(cut);
  } else {
    text.textContent = line.text;
  }
  return row;
}

function appendRows() {
  const log = $('log');
  const lines = view.rows.length > LOG_KEEP ? view.rows.slice(-LOG_KEEP) : view.rows;
  view.rows = [];
  const rows = document.createDocumentFragment();
  for (const line of lines) rows.append(makeRow(line));
  log.append(rows);
  const excess = log.childElementCount - LOG_KEEP;
  if (excess > 0) {
    const old = document.createRange();
    old.setStartBefore(log.firstElementChild);
    old.setEndAfter(log.children[excess - 1]);
    old.deleteContents();
  }
  if (view.follow) log.scrollTop = log.scrollHeight;
}

function drawLogNote() {
  const note = $('log-note');
  const pause = $('pause');
  if (view.paused) {
    const dropped = view.heldDropped ? ` (the newest ${view.held.length}; ${view.heldDropped} older ones went)` : '';
    note.textContent = `paused: ${view.held.length + view.heldDropped} new lines held back${dropped}`;
    pause.textContent = 'Resume';
  } else {
    note.textContent = '';
    pause.textContent = 'Pause';
  }
  pause.setAttribute('aria-pressed', view.paused ? 'true' : 'false');
}

function addLog(lines) {
  for (const line of lines) noteDelivery(line);
  const queue = view.paused ? view.held : view.rows;
  for (const line of lines) queue.push(line);
  if (queue.length > LOG_KEEP) {
    const drop = queue.length - LOG_KEEP;
    queue.splice(0, drop);
    if (view.paused) view.heldDropped += drop;
  }
  if (view.paused) drawLogNote();
  else schedule();
}

function startLog() {
  const log = $('log');
  log.addEventListener('scroll', () => {
    view.follow = log.scrollTop + log.clientHeight >= log.scrollHeight - 8;
  });
  const filters = [...document.querySelectorAll('[data-show]')];
  for (const filter of filters)
    filter.addEventListener('change', () => {
      log.dataset.hide = filters.filter((f) => !f.checked).map((f) => f.dataset.show).join(' ');
      if (view.follow) log.scrollTop = log.scrollHeight;
    });
  $('pause').addEventListener('click', () => {
    view.paused = !view.paused;
    if (!view.paused) {
      view.rows.push(...view.held);
      view.held = [];
      view.heldDropped = 0;
      view.follow = true;
      schedule();
    }
    drawLogNote();
  });
  $('clear').addEventListener('click', () => {
    log.replaceChildren();
    view.rows = [];
    view.held = [];
    view.heldDropped = 0;
    drawLogNote();
  });
  drawLogNote();
}

function start() {
  watchConnection();
  startLog();
  $('zoom').addEventListener('change', () => {
    view.zoom = $('zoom').value;
    fitScreen();
  });
  new ResizeObserver(() => {
    if (view.zoom === 'fit') fitScreen();
  }).observe($('panel-side'));
  $('unplug').addEventListener('click', () => act({ do: 'unplug' }));
  $('replug').addEventListener('click', () => act({ do: 'replug' }));
  for (const id of ['acks', 'replies'])
    $(id).addEventListener('change', () => act({ do: id, value: $(id).checked ? 'on' : 'off' }));

  openLink({
    onHello(layout) {
      // A new connection starts afresh: the layout, then the state and the whole log.
      view.layout = layout;
      view.drawnPage = null;
      const screen = $('screen');
      screen.style.width = view.layout.width * view.scale + 'px';
      screen.style.height = view.layout.height * view.scale + 'px';
      $('log').replaceChildren();
    },
    onState(state) {
      view.state = state;
      drawScreen(view.state);
      drawControls(view.state);
    },
    onLog: addLog,
    onStatus({ state, text }) {
      $('connection').textContent = text;
      $('connection').dataset.connected = state === 'live' ? '1' : '0';
      $('connection').dataset.link = state;
    },
  });
}

start();
