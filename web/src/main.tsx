import { render } from 'preact';
import { App } from './App';
import { engine } from './player';
import './styles.css';

engine.installMediaSession();
const root = document.getElementById('app')!;
root.textContent = '';
render(<App />, root);
