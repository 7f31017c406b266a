import { answer } from './module-probe-dep.js';

window.moduleProbe = answer;
