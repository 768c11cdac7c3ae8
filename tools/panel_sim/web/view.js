// The panel's view: draws the layout the simulated panel sends, follows its state and wire log
// over its link (link.js), and sends the person's clicks and values back as actions.
'use strict';

const LOG_KEEP = 2000; // lines the log holds before the oldest go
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
  drawnPage: null, // the page whose objects stand on the screen
  elements: new Map(), // object name -> the element showing it
  scale: 1.5,
};

function $(id) {
  return document.getElementById(id);
}

// Asks the panel to do something; what comes of it shows in the state and the log, and the
// promise tells whether it was done ({ done, text }).
async function act(params) {
  const answer = await linkAct(params);
  if (!answer.done && !answer.logged) addLog([{ time: Date.now(), who: 'sim', text: 'refused: ' + answer.text }]);
  return answer;
}

function place(element, object) {
  const s = view.scale;
  element.style.left = object.x * s + 'px';
  element.style.top = object.y * s + 'px';
  element.style.width = object.width * s + 'px';
  element.style.height = object.height * s + 'px';
}

function makeObject(object) {
  let shown;
  let outer;
  if (object.kind === 'button') {
    shown = document.createElement('button');
    shown.type = 'button';
    shown.addEventListener('click', () => act({ do: 'click', object: object.name }));
    outer = shown;
  } else if (object.kind === 'slider') {
    outer = document.createElement('div');
    outer.className = 'slider';
    shown = document.createElement('div');
    const inputs = document.createElement('div');
    inputs.className = 'inputs';
    const range = document.createElement('input');
    range.type = 'range';
    range.dataset.range = object.name;
    const field = document.createElement('input');
    field.type = 'number';
    field.dataset.field = object.name;
    field.title = 'Enter sends the value';
    const send = (value) => {
      if (/^-?\d+$/.test(String(value))) act({ do: 'value', object: object.name, value });
    };
    range.addEventListener('change', () => send(range.value));
    field.addEventListener('change', () => send(field.value));
    inputs.append(range, field);
    outer.append(shown, inputs);
  } else {
    shown = document.createElement('div');
    outer = shown;
  }
  shown.classList.add('obj', object.kind === 'slider' ? 'number' : object.kind);
  shown.dataset.object = object.name;
  shown.dataset.kind = object.kind;
  place(outer, object);
  return { object, shown, outer };
}

function drawPicture(entry, name) {
  const { shown } = entry;
  if (shown.dataset.value === name && shown.childNodes.length) return;
  shown.dataset.value = name;
  shown.replaceChildren();
  shown.classList.remove('drawn');
  // The picture from --images when it is there; else a placeholder that names it.
  if (view.layout.images && name) {
    const image = document.createElement('img');
    image.alt = name;
    image.addEventListener('load', () => shown.classList.add('drawn'));
    image.addEventListener('error', () => image.remove());
    image.src = '/images/' + name.split('/').map(encodeURIComponent).join('/');
    shown.append(image);
  }
  const caption = document.createElement('span');
  caption.className = 'caption';
  caption.textContent = name;
  shown.append(caption);
}

function drawObject(entry, state) {
  const { object, shown } = entry;
  const held = state.objects[object.name] || { properties: {}, shows: '' };
  if (object.kind === 'picture') {
    drawPicture(entry, held.shows);
    return;
  }
  if (shown.textContent !== held.shows) shown.textContent = held.shows;
  if (object.kind === 'slider') {
    const props = held.properties;
    const range = entry.outer.querySelector('input[type=range]');
    const field = entry.outer.querySelector('input[type=number]');
    range.min = field.min = props.min ?? 0;
    range.max = field.max = props.max ?? 100;
    if (document.activeElement !== range) range.value = held.shows;
    if (document.activeElement !== field) field.value = held.shows;
  }
}

function drawScreen(state) {
  const screen = $('screen');
  if (view.drawnPage !== state.page) {
    view.drawnPage = state.page;
    view.elements.clear();
    screen.replaceChildren();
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
  }
  for (const entry of view.elements.values()) drawObject(entry, state);
}

function drawControls(state) {
  const link = view.layout.link;
  $('unplug').disabled = !link || state.unplugged;
  $('replug').disabled = !link || state.plugged;
  const why = link ? '' : 'needs panel_sim --link PATH';
  $('unplug').title = $('replug').title = why;
  $('acks').checked = state.acks;
  $('replies').checked = state.replies;
  $('status').textContent =
    `device ${state.device}: ${state.unplugged ? 'unplugged' : state.plugged ? 'plugged in' : 'closed'}` +
    ` · host ${state.host} · layout ${view.layout.source}`;
  $('status').dataset.plugged = state.plugged ? '1' : '0';
}

function timeOf(ms) {
  const t = new Date(ms);
  const two = (n) => String(n).padStart(2, '0');
  return `${two(t.getHours())}:${two(t.getMinutes())}:${two(t.getSeconds())}.${String(t.getMilliseconds()).padStart(3, '0')}`;
}

function addLog(lines) {
  const log = $('log');
  const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
  for (const line of lines) {
    const row = document.createElement('div');
    row.className = 'log-line';
    row.dataset.who = line.who;
    const time = document.createElement('span');
    time.className = 'time';
    time.textContent = timeOf(line.time);
    const who = document.createElement('span');
    who.className = 'who';
    who.textContent = WHO[line.who] || line.who;
    const text = document.createElement('span');
    text.className = 'text';
    text.textContent = line.text;
    row.append(time, who, text);
    log.append(row);
  }
  while (log.childElementCount > LOG_KEEP) log.firstElementChild.remove();
  if (atEnd) log.scrollTop = log.scrollHeight;
}

function start() {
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
