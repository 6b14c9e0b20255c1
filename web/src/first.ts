// A module of its own, run as soon as it arrives, while the page's main code
// is still in transfer and parse: it sends the main window's first calls.
import { sendFirstCalls } from './commands/firstCalls';
import { chooseRootView, type WindowGlobals } from './foundation/rootView';
import { inShell } from './foundation/shell';

sendFirstCalls(chooseRootView(window as unknown as WindowGlobals, inShell, window.location.search));
