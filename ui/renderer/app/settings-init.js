// Builds the settings view once every settings file is loaded: the markup
// first, then the handlers of each panel.
setUpSettingsView();
setUpHotkeys();
setUpPerGame();
setUpAuto();
