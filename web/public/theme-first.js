// The theme's own paper from the first frame: a plain script in the head runs
// before the engine draws, while the main code (which applies the theme in
// foundation/theme.ts and follows it from then on) may still be loading, for
// seconds on a loaded machine. Same rule: the stored choice, else the system's.
(function () {
  var choice;
  try {
    choice = window.localStorage.getItem('corvane.theme');
  } catch {
    choice = null;
  }
  var systemDark = typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: dark)').matches;
  var theme = choice === 'dark' || (choice !== 'light' && systemDark) ? 'dark' : 'light';
  document.documentElement.setAttribute('data-theme', theme);
  document.documentElement.style.colorScheme = theme;
})();
