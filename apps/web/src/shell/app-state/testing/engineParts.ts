// Imported by the tests that render the hub: their run engine is there at once, as the page has it once the
// engine's chunk arrived.
import * as parts from '../engineParts';
import { provideEngineParts } from '../runEngine';

provideEngineParts(parts);
