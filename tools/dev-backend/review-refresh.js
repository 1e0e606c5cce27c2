// Keeps the development backend's review page current while it is shown,
// without a reload (which would run the program's page scripts again and lose
// the scroll position): fetches the page afresh every few seconds and takes
// over its <main> when that changed. The marker header keeps these fetches
// out of the request log and the page views. The backend fills in the
// @...@ values when it serves the page.
(function () {
  var busy = false;
  setInterval(function () {
    if (busy || document.hidden) return;
    busy = true;
    fetch(location.href, {cache: 'no-store', credentials: 'same-origin', headers: {'@REFRESH_HEADER@': '1'}})
      .then(function (response) { return response.ok ? response.text() : null; })
      .then(function (html) {
        var main = document.querySelector('main');
        var next = html && new DOMParser().parseFromString(html, 'text/html').querySelector('main');
        if (main && next && main.innerHTML !== next.innerHTML) main.innerHTML = next.innerHTML;
      })
      .catch(function () {})
      .finally(function () { busy = false; });
  }, @REFRESH_MS@);
})();
