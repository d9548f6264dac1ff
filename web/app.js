"use strict";
// The admin app: first run, sign-in and the dashboard (Overview, Libraries, Users,
// Devices, Settings). Every call goes to the admin API under /web/api/ with the
// session cookie; every text from the server is escaped before it enters the page.
(function () {
  var root = document.getElementById("app");
  var state = null;      // the last state answer
  var view = "overview"; // the selected dashboard view
  var timer = null;      // the scan-progress check

  var MARK = '<div class="logo">MIRVADO <span>&#9654;</span></div>';
  var KIND_NAMES = { movies: "Movies", series: "Series", music: "Music" };

  function esc(v) {
    if (v === undefined || v === null) return "";
    return String(v).replace(/[&<>"']/g, function (c) {
      return { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" }[c];
    });
  }

  // One call of the admin API; resolves with `data`, rejects with the message.
  function api(endpoint, method, body) {
    var opts = { method: method || (body ? "POST" : "GET"), credentials: "same-origin",
                 headers: { "Content-Type": "application/json" } };
    if (body) opts.body = JSON.stringify(body);
    return fetch("/web/api/" + endpoint, opts).then(function (res) {
      return res.json().catch(function () { return null; }).then(function (ans) {
        if (res.ok && ans && ans.ok === true) return ans.data;
        throw new Error(ans && ans.message ? ans.message : "Something went wrong.");
      });
    }, function () { throw new Error("Something went wrong."); });
  }

  function stopTimer() {
    if (timer) clearInterval(timer);
    timer = null;
  }

  function fields(form) {
    var out = {};
    Array.prototype.forEach.call(form.elements, function (el) {
      if (!el.name) return;
      out[el.name] = el.type === "checkbox" ? (el.checked ? "1" : "0") : el.value;
    });
    return out;
  }

  function say(box, text, good) {
    box.textContent = text;
    box.className = "msg " + (good ? "ok" : "err");
  }

  // A form whose submission runs `send(fields)`; a rejected promise shows its
  // message in the form's message box.
  function onSubmit(form, send) {
    var box = form.querySelector(".msg");
    form.addEventListener("submit", function (ev) {
      ev.preventDefault();
      box.className = "msg";
      Promise.resolve().then(function () { return send(fields(form), box); })
        .catch(function (err) { say(box, err.message, false); });
    });
  }

  function centred(inner) {
    stopTimer();
    root.innerHTML = '<div class="center"><div class="card narrow">' + MARK + inner + "</div></div>";
    return root.querySelector(".card");
  }

  function addressChips(s) {
    var list = s && s.addresses && s.addresses.length ? s.addresses : null;
    if (!list) return '<span class="addr">this computer\'s IP:' + esc(s ? s.port : "") + "</span>";
    return list.map(function (a) { return '<span class="addr">' + esc(a) + ":" + esc(s.port) + "</span>"; }).join(" ");
  }

  function when(text) {
    if (!text) return "";
    var d = new Date(text);
    return isNaN(d.getTime()) ? String(text) : d.toLocaleString();
  }

  // --- start ------------------------------------------------------------------

  function start() {
    stopTimer();
    return api("state").then(function (s) {
      state = s;
      if (!s.configured) setupStep1();
      else if (!s.user) signIn();
      else dashboard();
    }, function (err) {
      centred('<div class="msg err">' + esc(err.message) + "</div>");
    });
  }

  function steps(n) {
    var out = '<div class="steps">';
    for (var i = 1; i <= 3; i++) out += "<i" + (i <= n ? ' class="on"' : "") + "></i>";
    return out + "</div>";
  }

  function setupStep1() {
    var name = state.name === "MIRVADO Server" ? "My MIRVADO" : state.name;
    var card = centred(steps(1) +
      "<h1>Welcome to MIRVADO Server</h1>" +
      '<p class="muted">Let\'s set up your server. First, create the administrator account.</p>' +
      '<form><label>Server name</label><input name="server_name" required value="' + esc(name) + '">' +
      '<label>Your name</label><input name="name" autocomplete="name">' +
      '<label>Username</label><input name="username" required autocomplete="username">' +
      '<label>Password</label><input name="password" type="password" minlength="6" required autocomplete="new-password">' +
      '<button class="btn wide" type="submit">Continue</button><div class="msg"></div></form>');
    onSubmit(card.querySelector("form"), function (f) {
      return api("setup", "POST", f).then(function () { return api("state"); })
        .then(function (s) { state = s; setupStep2(); });
    });
  }

  function setupStep2() {
    var card = centred(steps(2) +
      "<h1>Add your media</h1>" +
      '<p class="muted">Choose the folders on this computer with your movies, series and music. You can add more later.</p>' +
      '<div class="libs"></div>' +
      '<div class="row" style="margin-top:14px">' +
      '<button class="btn ghost" data-kind="movies">+ Movies</button>' +
      '<button class="btn ghost" data-kind="series">+ Series</button>' +
      '<button class="btn ghost" data-kind="music">+ Music</button></div>' +
      '<button class="btn wide next">Continue</button>');
    var libs = card.querySelector(".libs");
    function refresh() {
      api("libraries").then(function (list) {
        if (!list || !list.length) throw new Error();
        libs.innerHTML = list.map(function (l) {
          return '<div style="margin:10px 0"><span class="pill">' + esc(l.kind) + "</span> <b>" + esc(l.name) +
            '</b><div class="muted">' + esc(l.path) + "</div></div>";
        }).join("");
      }).catch(function () { libs.innerHTML = '<p class="muted">No folders yet.</p>'; });
    }
    refresh();
    Array.prototype.forEach.call(card.querySelectorAll("[data-kind]"), function (b) {
      b.addEventListener("click", function () { picker(b.getAttribute("data-kind"), refresh); });
    });
    card.querySelector(".next").addEventListener("click", setupStep3);
  }

  function setupStep3() {
    var card = centred(steps(3) +
      "<h1>Your server is ready</h1>" +
      "<p>Open the <b>MIRVADO</b> app on your phone or TV and connect to:</p>" +
      '<div class="row">' + addressChips(state) + "</div>" +
      '<p class="muted">The phone and the TV must be on the same Wi-Fi as this computer. The library is being scanned now – new titles appear in a few minutes.</p>' +
      '<button class="btn wide">Open dashboard</button>');
    card.querySelector("button").addEventListener("click", start);
  }

  function signIn() {
    var card = centred("<h1>" + esc(state.name) + "</h1>" +
      '<p class="muted">Sign in with an administrator account.</p>' +
      '<form><label>Username</label><input name="username" required autocomplete="username">' +
      '<label>Password</label><input name="password" type="password" required autocomplete="current-password">' +
      '<button class="btn wide" type="submit">Sign in</button><div class="msg"></div></form>');
    onSubmit(card.querySelector("form"), function (f) {
      return api("login", "POST", { username: f.username, password: f.password }).then(start);
    });
  }

  // --- dashboard --------------------------------------------------------------

  var VIEWS = [["overview", "Overview"], ["libraries", "Libraries"], ["users", "Users"],
               ["devices", "Devices"], ["settings", "Settings"]];

  function dashboard() {
    stopTimer();
    root.innerHTML = '<div class="layout"><aside class="side">' + MARK +
      '<div class="muted">' + esc(state.name) + " · v" + esc(state.version) + "</div><nav>" +
      VIEWS.map(function (v) {
        return '<button data-view="' + v[0] + '"' + (v[0] === view ? ' class="on"' : "") + ">" + v[1] + "</button>";
      }).join("") + '<button data-out="1">Sign out</button></nav></aside><section class="main"></section></div>';
    Array.prototype.forEach.call(root.querySelectorAll("[data-view]"), function (b) {
      b.addEventListener("click", function () { view = b.getAttribute("data-view"); dashboard(); });
    });
    root.querySelector("[data-out]").addEventListener("click", function () {
      api("logout", "POST", {}).catch(function () {}).then(start);
    });
    var main = root.querySelector(".main");
    ({ overview: overview, libraries: libraries, users: users, devices: devices, settings: settings })[view](main);
  }

  function failed(main, err) {
    main.innerHTML = '<div class="card"><div class="msg err">' + esc(err.message) + "</div></div>";
  }

  function overview(main) {
    api("state").then(function (s) {
      state = s;
      var c = s.counts || {};
      var scan = s.scan || {};
      var tiles = [["movie", "Movies"], ["series", "Series"], ["episode", "Episodes"], ["album", "Albums"], ["track", "Songs"]];
      var status = scan.running ? esc(scan.status) : "Idle" + (scan.last_run ? " · last scan " + esc(when(scan.last_run)) : "");
      var pct = scan.running && scan.total > 0 ? Math.round(100 * scan.progress / scan.total) : null;
      main.innerHTML = "<h1>Overview</h1>" +
        '<div class="grid">' + tiles.map(function (t) {
          return '<div class="stat"><b>' + (Number(c[t[0]]) || 0) + "</b><span>" + t[1] + "</span></div>";
        }).join("") + "</div>" +
        '<div class="card"><h2>Connect your apps</h2><p>In the MIRVADO app choose <b>Connect to your server</b> and type:</p>' +
        '<div class="row">' + (s.addresses && s.addresses.length ? addressChips(s) : '<span class="muted">No network found</span>') + "</div></div>" +
        '<div class="card scan"><div class="row" style="justify-content:space-between"><h2>Library scan</h2>' +
        '<button class="btn sm"' + (scan.running ? " disabled" : "") + ">Scan now</button></div>" +
        '<div class="muted status">' + status + "</div>" +
        (pct === null ? "" : '<div class="bar"><i style="width:' + pct + '%"></i></div>') +
        '<div class="muted queued">' + queuedText(scan) + "</div>" +
        (scan.ffmpeg === false ? '<div class="note err">ffmpeg was not found: durations and pictures from videos are disabled. Reinstall MIRVADO Server.</div>' : "") +
        "</div>" +
        '<div class="card"><h2>Recently added</h2><div class="recent"></div></div>';
      main.querySelector(".scan button").addEventListener("click", function () {
        api("scan", "POST", {}).catch(function () {}).then(function () {
          setTimeout(function () { if (view === "overview") dashboard(); }, 800);
        });
      });
      recent(main.querySelector(".recent"));
      if (scan.running || scan.queued > 0) watchScan(main);
    }, function (err) { failed(main, err); });
  }

  // Pictures and lookups still to come after the scan itself.
  function queuedText(scan) {
    var n = Number(scan.queued) || 0;
    return n > 0 ? n + (n === 1 ? " picture or lookup" : " pictures and lookups") + " still to come" : "";
  }

  function recent(box) {
    var none = function () { return []; };
    Promise.all([api("items?kind=movie").catch(none), api("items?kind=series").catch(none)]).then(function (lists) {
      var all = (lists[0] || []).concat(lists[1] || []).slice(0, 18);
      if (!all.length) {
        box.innerHTML = '<p class="muted">Nothing yet – add a library.</p>';
        return;
      }
      box.innerHTML = '<div class="posters">' + all.map(function (it) {
        var img = it.poster ? '<img loading="lazy" alt="" src="' + esc(it.poster) + '">' : '<div class="noimg"></div>';
        return "<figure>" + img + "<figcaption>" + esc(it.title) + (it.year ? " (" + esc(it.year) + ")" : "") + "</figcaption></figure>";
      }).join("") + "</div>";
    });
  }

  function watchScan(main) {
    stopTimer();
    timer = setInterval(function () {
      if (view !== "overview") { stopTimer(); return; }
      api("state").then(function (s) {
        if (!timer || view !== "overview") return;
        var scan = s.scan || {};
        var q = main.querySelector(".queued");
        if (q) q.textContent = queuedText(scan);
        if (!scan.running && !(scan.queued > 0)) {
          stopTimer();
          dashboard();
          return;
        }
        if (!scan.running) return;  // the pictures follow; the scan line stays as it is
        var line = main.querySelector(".status");
        if (line) line.textContent = scan.status + " (" + scan.progress + "/" + scan.total + ")";
        var bar = main.querySelector(".bar i");
        if (bar && scan.total > 0) bar.style.width = Math.round(100 * scan.progress / scan.total) + "%";
      }).catch(function () {});
    }, 2000);
  }

  function libraries(main) {
    api("libraries").then(function (list) {
      main.innerHTML = "<h1>Libraries</h1>" +
        '<div class="row"><button class="btn" data-kind="movies">+ Movies folder</button>' +
        '<button class="btn ghost" data-kind="series">+ Series folder</button>' +
        '<button class="btn ghost" data-kind="music">+ Music folder</button></div>' +
        '<div class="card tablebox"><table><thead><tr><th>Name</th><th>Type</th><th>Folder</th><th>Titles</th>' +
        "<th>For kids</th><th>Last scan</th><th></th></tr></thead><tbody>" +
        (list.length ? list.map(function (l) {
          var kids = l.kind === "music" ? '<span class="muted">—</span>'
            : '<label class="check"><input type="checkbox" data-kids="' + esc(l.id) + '"' + (l.kids ? " checked" : "") + "> Kids profiles see it</label>";
          return "<tr><td><b>" + esc(l.name) + '</b></td><td><span class="pill">' + esc(l.kind) + '</span></td><td class="muted">' +
            esc(l.path) + "</td><td>" + (Number(l.count) || 0) + "</td><td>" + kids + "</td><td>" +
            (l.last_scan ? esc(l.last_scan) : "—") + '</td><td><button class="btn sm danger" data-remove="' + esc(l.id) + '">Remove</button></td></tr>';
        }).join("") : '<tr><td colspan="7" class="muted">No libraries yet.</td></tr>') +
        "</tbody></table></div>" +
        '<div class="card"><h2>How to name your files</h2><div class="muted">' +
        "<p><b>Movies:</b> each movie in its own folder named by title and year, with the file named the same: <span class=\"addr\">Movies/Inception (2010)/Inception (2010).mkv</span></p>" +
        "<p><b>Series:</b> a folder per series with <span class=\"addr\">Season 1</span> sub-folders and files marked S01E01: <span class=\"addr\">Series/Dark/Season 1/Dark S01E01.mkv</span></p>" +
        "<p><b>Music:</b> any folders; artist, album and cover are taken from the song tags.</p>" +
        "<p><b>Subtitles:</b> the video's name plus a language code and .srt, next to the video: <span class=\"addr\">Inception (2010).en.srt</span>, <span class=\"addr\">Inception (2010).sq.srt</span></p>" +
        "<p><b>Pictures:</b> <span class=\"addr\">poster.jpg</span> and <span class=\"addr\">fanart.jpg</span> in the movie folder.</p></div></div>";
      Array.prototype.forEach.call(main.querySelectorAll("[data-kind]"), function (b) {
        b.addEventListener("click", function () { picker(b.getAttribute("data-kind"), dashboard); });
      });
      Array.prototype.forEach.call(main.querySelectorAll("[data-kids]"), function (c) {
        c.addEventListener("change", function () {
          api("libraries", "POST", { action: "kids", id: Number(c.getAttribute("data-kids")), kids: c.checked })
            .catch(function (err) { alert(err.message); });
        });
      });
      Array.prototype.forEach.call(main.querySelectorAll("[data-remove]"), function (b) {
        b.addEventListener("click", function () {
          if (!confirm("Remove this library? Your files are not deleted.")) return;
          api("libraries?id=" + encodeURIComponent(b.getAttribute("data-remove")), "DELETE")
            .catch(function (err) { alert(err.message); }).then(dashboard);
        });
      });
    }, function (err) { failed(main, err); });
  }

  // The folder picker: opens at the top level; `done` runs after a folder was added.
  function picker(kind, done) {
    var modal = document.createElement("div");
    modal.className = "modal";
    modal.innerHTML = '<div class="card"><h2>Choose the ' + esc(KIND_NAMES[kind] || kind) + " folder</h2>" +
      '<div class="muted where"></div><div class="dirs"></div>' +
      '<label>Or type a path</label><input class="path" placeholder="/srv/media/Movies or /mnt/nas/Movies">' +
      '<div class="row" style="margin-top:16px;justify-content:flex-end"><button class="btn ghost cancel">Cancel</button>' +
      '<button class="btn add">Add this folder</button></div><div class="msg"></div></div>';
    document.body.appendChild(modal);
    var box = modal.querySelector(".msg");
    var input = modal.querySelector(".path");
    function close() { modal.remove(); }
    function open(path) {
      api("browse?path=" + encodeURIComponent(path)).then(function (b) {
        box.className = "msg";
        input.value = b.path;
        modal.querySelector(".where").textContent = b.path || "This computer";
        var dirs = modal.querySelector(".dirs");
        var html = "";
        if (b.parent || b.path) html += '<button data-path="' + esc(b.parent) + '">⬆ Up</button>';
        html += (b.dirs || []).map(function (d) {
          return '<button data-path="' + esc(d.path) + '">📁 ' + esc(d.name) + "</button>";
        }).join("");
        dirs.innerHTML = html;
        Array.prototype.forEach.call(dirs.querySelectorAll("button"), function (btn) {
          btn.addEventListener("click", function () { open(btn.getAttribute("data-path")); });
        });
      }, function (err) { say(box, err.message, false); });
    }
    modal.querySelector(".cancel").addEventListener("click", close);
    modal.querySelector(".add").addEventListener("click", function () {
      api("libraries", "POST", { kind: kind, path: input.value }).then(function () {
        close();
        done();
      }, function (err) { say(box, err.message, false); });
    });
    open("");
  }

  function users(main) {
    api("users").then(function (list) {
      main.innerHTML = "<h1>Users</h1>" +
        '<div class="card"><h2>Add a user</h2><form>' +
        '<label>Name</label><input name="name">' +
        '<label>Username</label><input name="username" required>' +
        '<label>Password</label><input name="password" type="password" minlength="6" required autocomplete="new-password">' +
        '<label>Role</label><select name="role"><option value="user">User</option><option value="admin">Administrator</option></select>' +
        '<button class="btn" type="submit">Add user</button><div class="msg"></div></form></div>' +
        '<div class="card tablebox"><table><thead><tr><th>Name</th><th>Username</th><th>Role</th><th>Devices</th>' +
        "<th>Last sign-in</th><th></th></tr></thead><tbody>" +
        list.map(function (u) {
          return "<tr><td><b>" + esc(u.name) + "</b></td><td>" + esc(u.username) + '</td><td><span class="pill">' + esc(u.role) +
            "</span></td><td>" + (Number(u.devices) || 0) + "</td><td>" + (u.last_login ? esc(u.last_login) : "—") +
            '</td><td><button class="btn sm ghost" data-pass="' + esc(u.id) + '">New password</button>' +
            '<button class="btn sm danger" data-del="' + esc(u.id) + '">Delete</button></td></tr>';
        }).join("") + "</tbody></table></div>";
      onSubmit(main.querySelector("form"), function (f) {
        return api("users", "POST", { name: f.name, username: f.username, password: f.password, role: f.role }).then(dashboard);
      });
      Array.prototype.forEach.call(main.querySelectorAll("[data-pass]"), function (b) {
        b.addEventListener("click", function () {
          var pw = prompt("New password (at least 6 characters):");
          if (!pw) return;
          api("users", "POST", { id: Number(b.getAttribute("data-pass")), password: pw }).then(function () {
            alert("Password changed. The user is signed out on the apps.");
          }, function (err) { alert(err.message); });
        });
      });
      Array.prototype.forEach.call(main.querySelectorAll("[data-del]"), function (b) {
        b.addEventListener("click", function () {
          if (!confirm("Delete this user?")) return;
          api("users?id=" + encodeURIComponent(b.getAttribute("data-del")), "DELETE").then(dashboard, function (err) { alert(err.message); });
        });
      });
    }, function (err) { failed(main, err); });
  }

  function devices(main) {
    api("devices").then(function (list) {
      main.innerHTML = "<h1>Devices</h1>" +
        '<p class="muted">Phones, tablets and TVs signed in to this server.</p>' +
        '<div class="card tablebox"><table><thead><tr><th>Device</th><th>Type</th><th>User</th><th>IP</th>' +
        "<th>Last active</th><th></th></tr></thead><tbody>" +
        (list.length ? list.map(function (d) {
          return "<tr><td><b>" + esc(d.name) + '</b></td><td><span class="pill">' + esc(d.type) + "</span></td><td>" + esc(d.user) +
            '</td><td class="muted">' + esc(d.ip) + '</td><td class="muted">' + esc(d.last_seen) +
            '</td><td><button class="btn sm danger" data-out="' + esc(d.id) + '">Sign out</button></td></tr>';
        }).join("") : '<tr><td colspan="6" class="muted">No devices yet.</td></tr>') +
        "</tbody></table></div>";
      Array.prototype.forEach.call(main.querySelectorAll("[data-out]"), function (b) {
        b.addEventListener("click", function () {
          api("devices?id=" + encodeURIComponent(b.getAttribute("data-out")), "DELETE")
            .catch(function (err) { alert(err.message); }).then(dashboard);
        });
      });
    }, function (err) { failed(main, err); });
  }

  function settings(main) {
    api("settings").then(function (s) {
      var langs = ["en-US", "sq-AL", "it-IT", "de-DE", "fr-FR", "es-ES", "tr-TR"];
      main.innerHTML = "<h1>Settings</h1>" +
        '<form class="card settings">' +
        '<label>Server name (shown in the apps)</label><input name="server_name" value="' + esc(s.server_name) + '">' +
        '<label>Support email (optional)</label><input name="support_email" value="' + esc(s.support_email) + '">' +
        '<label>TMDB API key (optional: posters, descriptions and genres)</label>' +
        '<input name="tmdb_key" value="' + esc(s.tmdb_key) + '" placeholder="Get a free key at themoviedb.org → Settings → API">' +
        '<label>Metadata language</label><select name="metadata_language">' +
        langs.map(function (l) { return '<option value="' + l + '"' + (s.metadata_language === l ? " selected" : "") + ">" + l + "</option>"; }).join("") +
        "</select>" +
        '<label>Scan libraries every (hours)</label><input name="scan_hours" type="number" min="1" value="' + esc(s.scan_hours || "6") + '">' +
        '<label class="check"><input type="checkbox" name="allow_register"' + (s.allow_register === "1" ? " checked" : "") +
        "> Let people create their own account from the app</label>" +
        '<label class="check"><input type="checkbox" name="device_limit"' + (s.device_limit === "1" ? " checked" : "") +
        "> Limit each account to 1 phone, 1 tablet and 1 TV</label>" +
        '<button class="btn" type="submit">Save</button><div class="msg"></div></form>';
      onSubmit(main.querySelector("form"), function (f, box) {
        return api("settings", "POST", f).then(function () { return api("state"); }).then(function (st) {
          state = st;
          var line = root.querySelector(".side .muted");
          if (line) line.textContent = st.name + " · v" + st.version;
          say(box, "Saved.", true);
        });
      });
    }, function (err) { failed(main, err); });
  }

  start();
})();
