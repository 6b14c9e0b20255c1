import type { PluginPanel } from '../../commands/types';

// A plugin's panel is static markup. It is given to a frame with every sandbox
// restriction in force (no scripts, a unique origin, no forms, pop-ups or
// navigation), and no messages pass between it and the page.
export function PluginPanelFrame({ panel }: { panel: PluginPanel }) {
  return <iframe className="plugin-frame" title={panel.name} sandbox="" srcDoc={panel.html} />;
}
